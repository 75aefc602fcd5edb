// The handlers of every route and the services they share, built over one use case: what the
// router borrows (`Deps`). The component container owns one; tests that serve the real routes over
// a use case of their own build another.
#pragma once

#include <memory>

#include "api/http/export-api/handler.h"
#include "api/http/health-check/health_check.h"
#include "api/http/metrics/metrics.h"
#include "api/http/plugin-api/handler.h"
#include "api/http/router.h"
#include "internal/plugin-use-case/capabilities.h"
#include "internal/services/metrics-service/metrics_service.h"
#include "internal/tools/rest-service/rest_service.h"
#include "zeduve/tools/logger.h"

namespace api::http {

class Handlers {
 public:
  // Borrows `use_case`, which must outlive the handlers. The module API's handler logs through
  // `logger` (the system logger when absent).
  explicit Handlers(internal::plugin_use_case::Interface& use_case,
                    std::shared_ptr<zeduve::tools::Logger> logger = nullptr);
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;

  // Every handler, for the router; valid while this object lives.
  Deps deps() const;

 private:
  // Before the handlers, which borrow them.
  std::unique_ptr<internal::tools::rest_service::Service> rest_service_;
  std::unique_ptr<internal::services::metrics_service::Service> metrics_service_;
  std::unique_ptr<health_check::Interface> health_check_;
  std::unique_ptr<metrics::Handler> metrics_;
  std::unique_ptr<plugin_api::Handler> module_api_;
  std::unique_ptr<export_api::Handler> export_api_;
};

}  // namespace api::http
