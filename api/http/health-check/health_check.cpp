/*
 * Answers from the version text and a fixed success of 1, consulting no other service, so a slow
 * data source cannot delay it.
 */
#include "api/http/health-check/health_check.h"

#include "zeduve/tools/version.h"

namespace api::http::health_check {

void Handler::Check(base::http::RequestContext& c) {
  c.Data(200, "application/json; charset=utf-8",
         zeduve::tools::types::json::Marshal(ResponseBody{zeduve::tools::VersionOrDefault(), 1}));
}

std::unique_ptr<Interface> NewHandler() { return std::make_unique<Handler>(); }

}  // namespace api::http::health_check
