// GET /api/v1/metrics: the process's CPU and memory share.
#pragma once

#include <memory>

#include "base/http/router.h"
#include "internal/services/metrics-service/metrics_service.h"
#include "internal/tools/rest-service/rest_service.h"

namespace api::http::metrics {

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ResponseMetrics {
  double CPU = 0;
  double Memory = 0;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const ResponseMetrics*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe("ResponseMetrics", json::Field("cpu", &ResponseMetrics::CPU),
                        json::Field("memory", &ResponseMetrics::Memory));
}

class Handler {
 public:
  virtual ~Handler() = default;
  virtual void GetMetrics(base::http::RequestContext& c) = 0;
};

// Borrows `service` and `rest_service`, which must outlive the handler; aborts with "is nil!" when
// one is absent.
std::unique_ptr<Handler> NewHandler(internal::services::metrics_service::Service* service,
                                    internal::tools::rest_service::Service* rest_service);

}  // namespace api::http::metrics
