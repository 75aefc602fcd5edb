#include "internal/di/injector.h"

#include "api/http/export-api/handler.h"
#include "api/http/health-check/health_check.h"
#include "api/http/metrics/metrics.h"
#include "api/http/plugin-api/handler.h"
#include "api/http/router.h"
#include "config/config.h"
#include "internal/remote/discovery-client/discovery_client.h"
#include "internal/remote/storage-client/storage_client.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "internal/services/metrics-service/metrics_service.h"
#include "internal/tools/rest-service/rest_service.h"

namespace internal::di {

std::shared_ptr<api::http::Server> Container::HttpServer() {
  if (!http_server_) {
    auto rest_service = internal::tools::rest_service::NewRestService();
    const config::Config& cfg = config::Get();
    auto http = zeduve::tools::remote::NewHTTPClientService();
    auto logger = zeduve::tools::logging::system_logger::GetSystemLogger();
    auto storage = internal::remote::storage_client::NewClient(
        http, internal::remote::discovery_client::NewClient(http, cfg, logger), logger);
    std::shared_ptr<internal::plugin_use_case::Interface> use_case =
        internal::ruzovezu_vod::plugin_use_case::NewUseCase(
            storage, {.iam_endpoint = cfg.Ydb.IamEndpoint, .ca_file = cfg.Ydb.CaFile});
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
