#include "api/http/router.h"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

#include "api/http/middlewares/middlewares.h"
#include "base/http/tracing.h"
#include "config/config.h"
#include "docs/docs.h"
#include "internal/services/operational-metrics/operational_metrics.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "zeduve/tools/middleware/metrics/metrics.h"

namespace api::http {
namespace {

using base::http::RequestContext;
using zeduve::tools::logging::system_logger::GetSystemLogger;

// A route handler calling `method` of the borrowed handler object.
template <class H>
base::http::HandlerFunc bind(H& handler, void (H::*method)(RequestContext&)) {
  return [&handler, method](RequestContext& c) { (handler.*method)(c); };
}

}  // namespace

void registerHandlers(base::http::Router& router, const Deps& deps) {
  // Answers from memory and /proc: served on the I/O threads, with no hand-off to a worker.
  constexpr auto kNever = base::http::Blocking::kNever;
  if (deps.HealthCheckHandler != nullptr) {
    router.GET("/api/health-check",
               {bind(*deps.HealthCheckHandler, &health_check::Interface::Check)}, kNever);
  }
  if (deps.MetricsHandler != nullptr) {
    router.GET("/api/v1/metrics", {bind(*deps.MetricsHandler, &metrics::Handler::GetMetrics)},
               kNever);
  }
  base::http::RouterGroup v1(router, "/api/v1");
  if (deps.ModuleApiHandler != nullptr) {
    plugin_api::Handler& module_api = *deps.ModuleApiHandler;
    using H = plugin_api::Handler;
    v1.GET("/info", {bind(module_api, &H::Info)}, kNever);
    v1.POST("/get-columns", {bind(module_api, &H::GetColumns)});
    v1.POST("/load-data",
            {bind(module_api, &H::LoadDataMiddleware), bind(module_api, &H::LoadData)});
    v1.POST("/dataset-list", {bind(module_api, &H::DatasetList)});
    v1.POST("/dataset-table", {bind(module_api, &H::DatasetTable)});
    v1.POST("/get-rows", {bind(module_api, &H::GetRows)});
    v1.POST("/get-dsn", {bind(module_api, &H::GetDsn)});
    v1.POST("/aggregate", {bind(module_api, &H::Aggregate)});
    v1.POST("/count-aggregate", {bind(module_api, &H::CountAggregate)});
    v1.POST("/table-list", {bind(module_api, &H::TableList)});
    v1.GET("/aggregate-func-implemented", {bind(module_api, &H::AggregateFuncsImplemented)},
           kNever);
  }
  if (deps.ExportApiHandler != nullptr) {
    export_api::Handler& export_api = *deps.ExportApiHandler;
    using E = export_api::Handler;
    v1.POST("/export", {bind(export_api, &E::Export)});
    v1.POST("/archive", {bind(export_api, &E::CreateArchive)});
    v1.POST("/archive/:id/:page_name/export", {bind(export_api, &E::ExportToArchive)});
    v1.POST("/archive/:id/download", {bind(export_api, &E::DownloadArchive)});
  }
  if (deps.ModuleApiHandler != nullptr) {
    base::http::RouterGroup module_v1(router, "/api/module/v1");
    module_v1.POST("/check-connection",
                   {bind(*deps.ModuleApiHandler, &plugin_api::Handler::CheckConnection)});
  }
}

std::unique_ptr<base::http::Router> NewRouter(const Deps& deps) {
  namespace m = zeduve::tools::middleware::metrics;
  auto factory = m::NewMetricsFactory(
      {m::WithTraceIDExemplar(), m::WithServiceName(std::string(config::ServiceName))});
  // The factory made its registry, labelled with the service, the default: the operational
  // families join the request metrics there and are served by the same exposition.
  if (base::Error err =
          internal::services::operational_metrics::Register(*m::DefaultRegisterer())) {
    throw std::logic_error(fmt::format("api/http NewRouter: {}", err));
  }

  // Our router has no debug output, no built-in middleware and reads no multipart forms; it hands
  // the request's context to every handler, so the chain below is all there is.
  auto router = std::make_unique<base::http::Router>();
  router->Use({base::http::TracingMiddleware(std::string(config::ServiceName))});
  router->Use({factory->RequestSize(), factory->RequestDuration(), factory->ResponseSize(),
               factory->RequestsTotal()});

  auto logger = GetSystemLogger();
  std::shared_ptr<zeduve::tools::logging::system_logger::LineWriter> report =
      logger->Writer(zeduve::tools::Level::kInfo);
  router->Use({middlewares::SystemLog(logger, config::Get().Log.WithResponse),
               middlewares::PanicRecovery([report](std::string_view text) {
                 report->Write(text);
                 if (!text.ends_with('\n')) report->Write("\n");
               })});

  registerHandlers(*router, deps);
  router->GET("/metrics_v2", {factory->Metrics()}, base::http::Blocking::kNever);
  router->GET("/swagger/*any", {docs::Handler()}, base::http::Blocking::kNever);
  return router;
}

}  // namespace api::http
