/*
 * Builds the shared services first, then the handlers on raw pointers to them, and gives the
 * router a set of borrowed pointers. Members are destroyed in reverse order of declaration, so the
 * handlers go before the services they refer to.
 */
#include "api/http/handlers.h"

namespace api::http {

Handlers::Handlers(internal::plugin_use_case::Interface& use_case,
                   std::shared_ptr<zeduve::tools::Logger> logger)
    : rest_service_(internal::tools::rest_service::NewRestService()),
      metrics_service_(internal::services::metrics_service::NewService()),
      health_check_(health_check::NewHandler()),
      metrics_(metrics::NewHandler(metrics_service_.get(), rest_service_.get())),
      module_api_(plugin_api::NewHandler(rest_service_.get(), &use_case, std::move(logger))),
      export_api_(export_api::NewHandler(rest_service_.get(), &use_case)) {}

Deps Handlers::deps() const {
  return Deps{
      .HealthCheckHandler = health_check_.get(),
      .MetricsHandler = metrics_.get(),
      .ModuleApiHandler = module_api_.get(),
      .ExportApiHandler = export_api_.get(),
  };
}

}  // namespace api::http
