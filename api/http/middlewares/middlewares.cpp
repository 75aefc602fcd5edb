/*
 * Configures the middleware library for this service: the request log gets a record formatter and
 * a list of paths to skip, and the recovery gets a callback that writes the answer after an
 * exception.
 */
#include "api/http/middlewares/middlewares.h"

#include <fmt/format.h>

namespace api::http::middlewares {

std::string formatter(const zeduve::tools::middleware::LogParams& params) {
  std::string text = fmt::format("incoming request | StatusCode={} | Method={} | Path={}",
                                 params.StatusCode, params.Method, params.Path);
  if (!params.ErrorMessage.empty()) text += " | Error=" + params.ErrorMessage;
  if (!params.ResponseBody.empty()) text += " | ResponseBody=" + params.ResponseBody;
  return text;
}

base::http::HandlerFunc SystemLog(std::shared_ptr<zeduve::tools::Logger> logger,
                                  bool with_response) {
  return zeduve::tools::middleware::LogMiddleware(zeduve::tools::middleware::LoggerConfig{
      .Logger = std::move(logger),
      .Formatter = formatter,
      .SkipPaths = {"/api/v1/metrics", "/api/health-check", "/metrics_v2"},
      .WithResponse = with_response,
  });
}

// The caught text is deliberately an unnamed parameter: the client gets the same fixed message
// whatever was thrown, and details belong in the report that `PanicRecovery` sets up.
void Recovery(base::http::RequestContext& c, const std::string&) {
  c.Abort();
  c.Data(500, "application/json; charset=utf-8",
         zeduve::tools::types::json::Marshal(responseRecovery{"internal server error"}));
}

base::http::HandlerFunc PanicRecovery(zeduve::tools::middleware::ReportWriter report) {
  return zeduve::tools::middleware::CustomRecoveryWithWriter(std::move(report), Recovery);
}

}  // namespace api::http::middlewares
