#include "internal/di/injector.h"

#include "api/http/export-api/handler.h"
#include "api/http/health-check/health_check.h"
#include "api/http/metrics/metrics.h"
#include "api/http/plugin-api/handler.h"
#include "api/http/router.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "internal/services/metrics-service/metrics_service.h"
#include "internal/tools/rest-service/rest_service.h"

namespace internal::di {

std::shared_ptr<api::http::Server> Container::HttpServer() {
  if (!http_server_) {
    auto rest_service = internal::tools::rest_service::NewRestService();
    std::shared_ptr<internal::plugin_use_case::Interface> use_case =
        internal::ruzovezu_vod::plugin_use_case::NewUseCase(nullptr, {});
    api::http::Deps deps{
        .HealthCheckHandler = api::http::health_check::NewHandler(),
        .MetricsHandler = api::http::metrics::NewHandler(
            internal::services::metrics_service::NewService(), rest_service),
        .ModuleApiHandler = api::http::plugin_api::NewHandler(rest_service, use_case),
        .ExportApiHandler = api::http::export_api::NewHandler(rest_service, use_case),
    };
    http_server_ = api::http::NewServer(api::http::NewRouter(deps));
  }
  return http_server_;
}

std::unique_ptr<Container> MakeInjector() { return std::make_unique<Container>(); }

}  // namespace internal::di
