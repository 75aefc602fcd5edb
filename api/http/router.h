// The service's router: the middleware chain and the route table.
//
// Chain, in the order a request passes it: request tracing, the four request metrics (request
// size, duration, response size, count), the request log, panic recovery. It applies to every
// route, /metrics_v2 and the documentation included, so the metrics see the final status, also the
// 500 of a caught exception.
#pragma once

#include <memory>

#include "api/http/export-api/handler.h"
#include "api/http/health-check/health_check.h"
#include "api/http/metrics/metrics.h"
#include "api/http/plugin-api/handler.h"
#include "base/http/router.h"

namespace api::http {

// The handlers the routes are served by, borrowed: each must outlive the router. A handler left
// null leaves its routes out (the server's own tests run the chain without them).
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Deps {
  health_check::Interface* HealthCheckHandler = nullptr;
  metrics::Handler* MetricsHandler = nullptr;
  plugin_api::Handler* ModuleApiHandler = nullptr;
  export_api::Handler* ExportApiHandler = nullptr;
};
// NOLINTEND(readability-identifier-naming)

std::unique_ptr<base::http::Router> NewRouter(const Deps& deps);

// Adds the routes from /api/health-check through /api/module/v1/check-connection.
void registerHandlers(base::http::Router& router, const Deps& deps);

}  // namespace api::http
