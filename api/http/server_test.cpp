/*
 * Drives the service's router and server over loopback connections and checks trace propagation,
 * the 404 answer and cancellation when a client disconnects. The fixture builds the router, Start
 * hands it to a TestServing, and TearDown stops the server and checks its closing error. TearDown
 * uses `serving_` unconditionally, so a test has to call Start.
 */
#include "api/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "api/http/router.h"
#include "api/http/testing/test_serving.h"
#include "base/http/testing/test_client.h"
#include "base/trace/trace.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace api::http {
namespace {

using namespace std::chrono_literals;
using base::http::RequestContext;
using base::http::testing::TestClient;
using testing::TestServing;

// The service's router and server on an ephemeral port, with test-only routes added, served with
// a base context that carries a "Run" span as the run loop's does.
class ApiServerTest : public ::testing::Test {
 protected:
  // Routes are added here because Start gives the router away.
  void SetUp() override {
    router_ = NewRouter(Deps{});
    router_->GET("/test/trace", {[](RequestContext& c) {
                   c.String(200, base::trace::TraceIdFromContext(c.ctx()).Hex() + " " +
                                     base::trace::SpanFromContext(c.ctx())->name());
                 }});
    // Both promises can be set only once, so a test may request this route once. The ten seconds
    // bound the wait if the context is never cancelled.
    router_->GET("/test/wait", {[this](RequestContext& c) {
                   started_.set_value();
                   auto begin = base::Clock::now();
                   c.ctx().WaitFor(10s);
                   waited_.set_value(base::Clock::now() - begin);
                 }});
  }

  void Start() {
    serving_.emplace(std::move(router_));
    port_ = serving_->port();
  }

  // Shutdown comes first because Stopped waits for the server to end. An empty error converts to
  // false.
  void TearDown() override {
    EXPECT_FALSE(serving_->Shutdown());
    EXPECT_EQ(serving_->Stopped().Text(),
              "HttpServer Start ListenAndServe failed: http: Server closed");
  }

  std::unique_ptr<base::http::Router> router_;  // until the server takes it
  std::optional<TestServing> serving_;
  uint16_t port_ = 0;
  std::promise<void> started_;
  std::promise<base::Clock::duration> waited_;
};

// Without a traceparent header the trace id is that of the "Run" span, for a second request of the
// same client too. With the header, its second field becomes the trace id instead.
TEST_F(ApiServerTest, RequestsWithoutTraceContextJoinTheRunTrace) {
  Start();
  const std::string run_trace = serving_->run_span().context().trace_id.Hex();
  TestClient client(port_);
  EXPECT_EQ(client.Do("GET", "/test/trace")->body, run_trace + " /test/trace");
  EXPECT_EQ(client.Do("GET", "/test/trace")->body, run_trace + " /test/trace");
  auto own = client.Do("GET", "/test/trace", "",
                       "traceparent: 00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01\r\n");
  EXPECT_EQ(own->body, "0af7651916cd43dd8448eb211c80319c /test/trace");
}

TEST_F(ApiServerTest, UnknownPathIs404) {
  Start();
  auto response = TestClient(port_).Do("GET", "/api/v1/nothing");
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->body, "404 page not found");
}

TEST_F(ApiServerTest, ClosedClientSocketCancelsTheHandlersContextWithinASecond) {
  Start();
  auto client = std::make_unique<TestClient>(port_);
  ASSERT_FALSE(client->Send("GET", "/test/wait"));
  // Waits until the handler runs, so that the close hits an active request.
  started_.get_future().wait();
  client->Close();
  auto waited = waited_.get_future();
  // Bounds the test's own wait; the next check looks at the time measured inside the handler.
  ASSERT_EQ(waited.wait_for(1s), std::future_status::ready);
  EXPECT_LT(waited.get(), 1s);
}

}  // namespace
}  // namespace api::http
