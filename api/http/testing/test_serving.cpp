/*
 * Runs a Server on its own thread under a context with a "Run" span, and shuts it down at the
 * latest on destruction.
 */
#include "api/http/testing/test_serving.h"

#include <tuple>
#include <utility>

namespace api::http::testing {

TestServing::TestServing(std::unique_ptr<base::http::Router> router,
                         std::shared_ptr<zeduve::tools::Logger> logger,
                         const config::HttpConfig& settings)
    : server_(std::make_unique<Server>(std::move(router), settings, std::move(logger))) {
  // Set before the serving thread starts, because that thread reads `run_ctx_`.
  std::tie(run_ctx_, run_span_) =
      base::trace::GetTracer("cmd").Start(base::Context::Background(), "Run");
  serving_.emplace([this](base::http::testing::ServingThread::OnListening on_listening) {
    server_->OnListening(std::move(on_listening));
    return server_->Start(run_ctx_);
  });
}

TestServing::~TestServing() {
  if (!shut_down_) std::ignore = Shutdown();
}

base::Error TestServing::Shutdown(std::chrono::seconds timeout) {
  // Set even if the shutdown fails, so the destructor does not repeat it.
  shut_down_ = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  return server_->Shutdown(ctx);
}

}  // namespace api::http::testing
