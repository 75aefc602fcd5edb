// The service's request log (record text, skip paths) and its answer to a caught exception.
#pragma once

#include <memory>
#include <string>

#include "base/http/router.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/middleware/middleware.h"
#include "zeduve/tools/types/json.h"

namespace api::http::middlewares {

// The body of the answer to a caught exception: {"Message":"internal server error"}.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct responseRecovery {
  std::string Message;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const responseRecovery*) {
  return zeduve::tools::types::json::Describe(
      "responseRecovery", zeduve::tools::types::json::Field("Message", &responseRecovery::Message));
}

// "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info", then " | Error=..." and
// " | ResponseBody=..." when those are not empty.
std::string formatter(const zeduve::tools::middleware::LogParams& params);

// The request log: skips "/api/v1/metrics", "/api/health-check" and "/metrics_v2"; logs response
// bodies when `with_response` is set.
base::http::HandlerFunc SystemLog(std::shared_ptr<zeduve::tools::Logger> logger,
                                  bool with_response);

// Stops the chain and answers 500 with the recovery body.
void Recovery(base::http::RequestContext& c, const std::string& caught);

// The panic recovery: reports through `report` (the system logger's info-level line writer in
// the service) and answers with `Recovery`.
base::http::HandlerFunc PanicRecovery(zeduve::tools::middleware::ReportWriter report);

}  // namespace api::http::middlewares
