/*
 * Turns one reading of the metrics service into a JSON answer, or into an error answer when the
 * reading fails. The concrete class is local to this unit; callers get it from the factory as the
 * abstract `Handler`.
 */
#include "api/http/metrics/metrics.h"

#include "base/dependencies.h"

namespace api::http::metrics {
namespace {

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
class handler final : public Handler {
 public:
  handler(internal::services::metrics_service::Service& service,
          internal::tools::rest_service::Service& rest_service)
      : service_(service), restService_(rest_service) {}

  void GetMetrics(base::http::RequestContext& c) override {
    auto stats = service_.DoStats(c.ctx());
    if (!stats) {
      restService_.ResponseError(c, stats.error());
      return;
    }
    // Stops later handlers of the chain but does not leave this method, so the answer below is
    // still written.
    c.Abort();
    c.Data(200, "application/json; charset=utf-8",
           zeduve::tools::types::json::Marshal(ResponseMetrics{stats->Cpu, stats->Memory}));
  }

 private:
  internal::services::metrics_service::Service& service_;
  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  internal::tools::rest_service::Service& restService_;
};

}  // namespace

std::unique_ptr<Handler> NewHandler(internal::services::metrics_service::Service* service,
                                    internal::tools::rest_service::Service* rest_service) {
  // Has to come before the pointers are dereferenced below, because the handler keeps references
  // and cannot represent an absent service.
  base::RequireDependencies("metrics NewHandler", {{"service", service != nullptr},
                                                   {"rest service", rest_service != nullptr}});
  return std::make_unique<handler>(*service, *rest_service);
}

}  // namespace api::http::metrics
