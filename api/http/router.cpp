#include "api/http/router.h"

#include <string>

#include "base/http/tracing.h"
#include "config/config.h"

namespace api::http {

std::shared_ptr<base::http::Router> NewRouter(const Deps&) {
  auto router = std::make_shared<base::http::Router>();
  router->Use({base::http::TracingMiddleware(std::string(config::ServiceName))});
  return router;
}

}  // namespace api::http
