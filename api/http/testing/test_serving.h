// The service's HTTP server on an ephemeral loopback port, for tests: served from a thread of
// its own the way cmd's run loop serves it, every request context deriving from a context that
// carries a "Run" span.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/http/server.h"
#include "base/http/testing/serving_thread.h"
#include "base/trace/trace.h"

namespace api::http::testing {

class TestServing {
 public:
  // `settings` are the service's, on 127.0.0.1 and a free port unless they say otherwise.
  explicit TestServing(
      std::unique_ptr<base::http::Router> router,
      std::shared_ptr<zeduve::tools::Logger> logger = std::make_shared<zeduve::tools::NopLogger>(),
      const config::HttpConfig& settings = config::HttpConfig{.Host = "127.0.0.1", .Port = 0});
  // Shuts the server down if no test did.
  ~TestServing();
  TestServing(const TestServing&) = delete;
  TestServing& operator=(const TestServing&) = delete;

  uint16_t port() const { return serving_->port(); }
  const base::trace::Span& run_span() const { return *run_span_; }

  // The graceful shutdown, given `timeout` to finish active requests; what Server::Shutdown
  // returned.
  base::Error Shutdown(std::chrono::seconds timeout = std::chrono::seconds(5));
  // Why the server stopped; waits for it after Shutdown. Call once.
  base::Error Stopped() { return serving_->Stopped(); }

 private:
  std::unique_ptr<Server> server_;
  base::Context run_ctx_;
  std::shared_ptr<base::trace::Span> run_span_;
  std::optional<base::http::testing::ServingThread> serving_;
  bool shut_down_ = false;
};

}  // namespace api::http::testing
