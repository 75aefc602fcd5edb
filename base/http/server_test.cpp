/*
 * Checks a running `Server` from the client's side, over real loopback connections. The fixture's
 * tests fill `router_`, call `Start`, which returns once the port is bound, and then talk through
 * `TestClient`; `TearDown` demands a clean shutdown after each of them. The tests outside the
 * fixture build their own server and `ServingThread`, because they vary the listen address or
 * drive `Shutdown` and `EndRequests` themselves. Where timing matters, promises and atomics shared
 * between handler and test fix the order of events. An `Error` converts to true when it holds an
 * error, so `EXPECT_FALSE` on a call means that it succeeded.
 */
#include "base/http/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "base/http/router.h"
#include "base/http/testing/serving_thread.h"
#include "base/http/testing/test_client.h"
#include "base/testing/matchers.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::ServingThread;
using testing::TestClient;

// A server on an ephemeral loopback port, served from a background thread.
class ServerFixture : public ::testing::Test {
 protected:
  // Whatever thread count the caller passes is replaced by two. The handler looks at `router_` on
  // each request, through `this`. Constructing the `ServingThread` blocks until the address is
  // reported or serving has ended, so `address_` and `port_` are final when this returns.
  void Start(ServerOptions options = {}) {
    options.io_threads = 2;
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, Request& r) { router_.ServeHTTP(w, r); }, options);
    serving_.emplace([this](const ServingThread::OnListening& on_listening) {
      return server_->ListenAndServe(Context::Background(), on_listening);
    });
    address_ = serving_->address();
    port_ = serving_->port();
  }

  // The order is needed: `Shutdown` makes `ListenAndServe` return, `Stopped` collects its result,
  // and only then may the server go, since the serving thread calls into it. A test that never
  // called `Start` has no server and nothing to check.
  void TearDown() override {
    if (!server_) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    EXPECT_FALSE(server_->Shutdown(ctx));
    EXPECT_TRUE(Is(serving_->Stopped(), ServerClosed()));
    serving_.reset();
    server_.reset();
  }

  // Members are destroyed in reverse order: `serving_` first waits for its thread, then `server_`
  // goes, and `router_`, which the server's handler uses, outlives both.
  Router router_;
  std::unique_ptr<Server> server_;
  std::optional<ServingThread> serving_;
  std::string address_;
  uint16_t port_ = 0;
};

// All three requests share one client and so one connection. The 404 stands in the middle to show
// that an unmatched route leaves the connection usable for the request after it.
TEST_F(ServerFixture, ServesRoutesAnd404OverKeepAlive) {
  router_.GET("/hello", {[](RequestContext& c) { c.String(200, "hi"); }});
  router_.POST("/echo", {[](RequestContext& c) {
                 auto body = c.request().Body();
                 c.String(200, body ? *body : body.error().Text());
               }});
  Start();
  EXPECT_THAT(address_, ::testing::StartsWith("127.0.0.1:"));
  TestClient client(port_);
  auto hello = client.Do("GET", "/hello");
  ASSERT_THAT(hello, IsOk());
  EXPECT_EQ(hello->status, 200);
  EXPECT_EQ(hello->body, "hi");
  auto missing = client.Do("GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  auto echo = client.Do("POST", "/echo", R"({"a":1})");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->body, R"({"a":1})");
}

// Both requests leave in a single write, so the second can reach the server before the first is
// answered. Each handler echoes its own path parameter, which makes a swapped order visible as "2"
// before "1".
TEST_F(ServerFixture, PipelinedRequestsAreAnsweredInOrder) {
  router_.GET("/n/:n", {[](RequestContext& c) { c.String(200, c.Param("n")); }});
  Start();
  TestClient client(port_);
  ASSERT_FALSE(
      client.SendRaw("GET /n/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /n/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(client.Read()->body, "1");
  EXPECT_EQ(client.Read()->body, "2");
}

// The limit is 1 << 20, or 1,048,576 bytes, and the one header value alone is 2 << 20, twice that,
// so the block is over the limit wherever the server counts from.
TEST_F(ServerFixture, OversizedHeaderBlockIsAnswered431) {
  Start(ServerOptions{.max_header_bytes = 1 << 20});
  TestClient client(port_);
  std::string big(2 << 20, 'a');
  // The server may answer and close before it has read it all: the answer is what counts.
  (void)client.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
  auto response = client.Read();
  ASSERT_THAT(response, IsOk());
  EXPECT_EQ(response->status, 431);
}

// The handler would sit in `WaitFor` for 10 seconds if nobody cancelled its context, so an early
// return with the right cause proves that the disconnect was noticed while the handler ran.
TEST_F(ServerFixture, ClientGoneCancelsTheRequestContext) {
  std::promise<Clock::duration> cancelled_after;
  std::promise<void> started;
  router_.GET("/wait", {[&](RequestContext& c) {
                started.set_value();
                auto begin = Clock::now();
                c.ctx().WaitFor(10s);
                EXPECT_TRUE(Is(c.ctx().Cause(), ClientDisconnected()));
                cancelled_after.set_value(Clock::now() - begin);
              }});
  Start();
  auto client = std::make_unique<TestClient>(port_);
  ASSERT_FALSE(client->Send("GET", "/wait"));
  // Closing before the handler runs would test something else: the request might never be
  // dispatched.
  started.get_future().wait();
  // Taken before the close, so that the one-second bound below covers the whole path from the
  // client's close to the handler's return from its wait.
  auto closed_at = Clock::now();
  client->Close();
  auto waited = cancelled_after.get_future().get();
  EXPECT_LT(waited, 10s);
  EXPECT_LT(Clock::now() - closed_at, 1s);
}

// Handler and client move in lockstep: the handler writes chunk 2 only after the client has read
// chunk 1. A server that held chunk 1 back until the handler returned would leave both sides
// waiting, and the client's read would time out.
TEST_F(ServerFixture, FlushedChunksArriveOneByOne) {
  std::promise<void> first_read;
  router_.GET("/stream", {[&](RequestContext& c) {
                c.writer().Header().set("Content-Type", "application/x-ndjson");
                c.writer().WriteHeader(200);
                // With nothing written yet, this flush sends the header block alone. The body's
                // length is unknown at that point, which is why the client expects chunked
                // encoding.
                EXPECT_FALSE(c.writer().Flush());
                EXPECT_FALSE(c.writer().Write("{\"n\":1}"));
                EXPECT_FALSE(c.writer().Flush());
                first_read.get_future().wait();  // the client saw chunk 1 before chunk 2 exists
                EXPECT_FALSE(c.writer().Write("{\"n\":2}"));
                EXPECT_FALSE(c.writer().Flush());
              }});
  Start();
  TestClient client(port_);
  ASSERT_FALSE(client.Send("GET", "/stream"));
  auto header = client.ReadHeader();
  ASSERT_THAT(header, IsOk());
  EXPECT_EQ(header->status, 200);
  EXPECT_EQ(header->headers["Transfer-Encoding"], "chunked");
  auto chunk = client.ReadChunk();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(**chunk, "{\"n\":1}");
  first_read.set_value();
  chunk = client.ReadChunk();
  ASSERT_TRUE(chunk && *chunk);
  EXPECT_EQ(**chunk, "{\"n\":2}");
  // The end of the body is a successful result that holds no chunk; a failed read would be caught
  // by the assertion on the result itself.
  chunk = client.ReadChunk();
  ASSERT_TRUE(chunk);
  EXPECT_FALSE(*chunk);
}

// Each request comes from a temporary client with its own connection, so the second one shows that
// the server as a whole survived the exception, whatever became of the first connection.
TEST_F(ServerFixture, HandlerExceptionAnswers500AndServerGoesOn) {
  router_.GET("/boom", {[](RequestContext&) { throw std::runtime_error("boom"); }});
  router_.GET("/ok", {[](RequestContext& c) { c.String(200, "ok"); }});
  Start();
  EXPECT_EQ(TestClient(port_).Do("GET", "/boom")->status, 500);
  EXPECT_EQ(TestClient(port_).Do("GET", "/ok")->body, "ok");
}

// The handler answers without touching the 100 bytes of body. On a connection kept open, those
// bytes would stand where the next request line is expected, so the server has to close it once
// the answer is out.
TEST_F(ServerFixture, UnreadBodyClosesTheConnectionAfterTheAnswer) {
  router_.POST("/refuse", {[](RequestContext& c) { c.AbortWithStatus(501); }});
  Start();
  TestClient client(port_);
  auto response = client.Do("POST", "/refuse", std::string(100, 'x'));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 501);
  EXPECT_EQ(response->body, "");
  EXPECT_TRUE(client.ServerClosed());
}

// Requests the options name as never blocking run on the I/O thread: their answer goes out whole
// when the handler returns, with its length, however large; a body still reaches its handler.
TEST_F(ServerFixture, InlineRequestsAreAnsweredWhole) {
  const std::string big(200 * 1024, 'b');
  // The flush halfway succeeds but must not start a chunked response: the client expects a
  // `Content-Length` of 204800, the sum of both writes of 102400 bytes.
  router_.GET("/big", {[&](RequestContext& c) {
                EXPECT_FALSE(c.writer().Write(big.substr(0, 100 * 1024)));
                EXPECT_FALSE(c.writer().Flush());
                EXPECT_FALSE(c.writer().Write(big.substr(100 * 1024)));
              }},
              Blocking::kNever);
  router_.GET("/boom", {[](RequestContext&) { throw std::runtime_error("boom"); }},
              Blocking::kNever);
  router_.POST("/echo", {[](RequestContext& c) {
                 auto body = c.request().Body();
                 c.String(200, body ? *body : body.error().Text());
               }},
               Blocking::kNever);
  ServerOptions options;
  // The server asks this for a request to decide where its handler runs; the answer comes from the
  // `Blocking::kNever` given with the route.
  options.serve_inline = [this](const Request& r) { return router_.NeverBlocks(r); };
  Start(options);
  TestClient client(port_);
  for (int round = 0; round < 2; ++round) {  // and again over the same connection
    auto answer = client.Do("GET", "/big");
    ASSERT_THAT(answer, IsOk());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->headers["Content-Length"], std::to_string(big.size()));
    EXPECT_EQ(answer->body, big);
  }
  auto missing = client.Do("GET", "/nowhere");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->body, "404 page not found");
  // Sent in two pieces so that the body is not there with the header.
  ASSERT_FALSE(client.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n"));
  // Gives the server time to take in the header by itself; without the pause both pieces could
  // arrive in one read.
  std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(client.SendRaw(R"({"a":1})"));
  auto echo = client.Read();
  ASSERT_THAT(echo, IsOk());
  EXPECT_EQ(echo->body, R"({"a":1})");
  EXPECT_EQ(TestClient(port_).Do("GET", "/boom")->status, 500);
}

// The blank line that ends the header block is never sent, so only the 200 ms limit can end the
// wait, well inside the client's own 10 seconds. `ServerClosed` is false if a byte arrives first,
// so the close must come without an answer.
TEST_F(ServerFixture, ReadTimeoutClosesSlowRequests) {
  Start(ServerOptions{.read_timeout = 200ms});
  TestClient client(port_);
  ASSERT_FALSE(client.SendRaw("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(client.ServerClosed());
}

// The fixture's server holds the port, so the second one fails at bind and `ListenAndServe`
// returns on the test's own thread. The text is compared whole because it must name both the
// address and the system's reason.
TEST_F(ServerFixture, SecondServerOnTheSamePortFailsToListen) {
  Start();
  Server second([](ResponseWriter&, Request&) {}, ServerOptions{.port = port_});
  Error err = second.ListenAndServe(Context::Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(),
            "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: Address already in use");
}

// Listen addresses as operators write them: names are resolved, the empty host is every
// interface, IPv6 literals work with or without brackets.
TEST(ServerListenTest, AddressesAsOperatorsWriteThem) {
  struct Case {
    std::string host;
    std::string bound_prefix;  // of the reported address; empty: the listen fails
    std::string error;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1:", ""},
      {"localhost", "127.0.0.1:", ""},
      {"", "[::]:", ""},  // both families on one socket
      {"::1", "[::1]:", ""},
      {"[::1]", "[::1]:", ""},
      {"no-such-host.invalid", "", "listen tcp no-such-host.invalid:0: "},
  };
  for (const auto& c : cases) {
    Server server([](ResponseWriter& w, Request&) { (void)w.Write("here"); },
                  ServerOptions{.host = c.host, .io_threads = 1});
    ServingThread serving([&](const ServingThread::OnListening& on_listening) {
      return server.ListenAndServe(Context::Background(), on_listening);
    });
    // After a failed listen `ListenAndServe` has already returned, so there is nothing to shut
    // down; `Stopped` yields the error at once.
    if (c.bound_prefix.empty()) {
      EXPECT_EQ(serving.address(), "") << c.host;
      EXPECT_THAT(serving.Stopped(), ErrorText(::testing::StartsWith(c.error))) << c.host;
      continue;
    }
    EXPECT_THAT(serving.address(), ::testing::StartsWith(c.bound_prefix)) << c.host;
    // The IPv6 loopback is not the IPv4 one; the others take IPv4 connections.
    if (c.host.find("::1") == std::string::npos) {
      auto answer = TestClient(serving.port()).Do("GET", "/");
      EXPECT_TRUE(answer && answer->body == "here") << c.host;
    }
    // Needed in each round: `serving` is destroyed before `server`, and its destructor waits for
    // `ListenAndServe` to return, which happens only after a shutdown.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    EXPECT_FALSE(server.Shutdown(ctx));
  }
}

// A body over the limit reaches the handler as an error it can answer (413 here), declared
// with a length or arriving in chunks; the client reads the answer before the connection closes.
TEST_F(ServerFixture, BodiesOverTheLimitAreTheHandlersToAnswer) {
  router_.POST("/upload", {[](RequestContext& c) {
                 auto body = c.request().Body();
                 if (!body && Is(body.error(), BodyTooLarge())) {
                   c.String(413, body.error().Text());
                   return;
                 }
                 c.String(200, body ? std::to_string(body->size()) : body.error().Text());
               }});
  ServerOptions options;
  options.max_body_bytes = 1000;
  Start(options);
  {
    TestClient client(port_);
    // Exactly 1000 bytes with a limit of 1000: the limit itself is still allowed. The connection
    // then carries the oversized request too.
    auto fits = client.Do("POST", "/upload", std::string(1000, 'x'));
    ASSERT_THAT(fits, IsOk());
    EXPECT_EQ(fits->body, "1000");
    auto declared = client.Do("POST", "/upload", std::string(100'000, 'x'));
    ASSERT_THAT(declared, IsOk());
    EXPECT_EQ(declared->status, 413);
    EXPECT_EQ(declared->body, "http: request body too large");
    EXPECT_TRUE(client.ServerClosed());
  }
  TestClient chunked(port_);
  std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal, so "200" announces 512 bytes. Three chunks make 1536, and the
  // limit of 1000 is passed within the second, at 1024; no header tells the server the total
  // beforehand.
  for (int i = 0; i < 3; ++i) request += "200\r\n" + std::string(512, 'y') + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_FALSE(chunked.SendRaw(request));
  auto streamed = chunked.Read();
  ASSERT_THAT(streamed, IsOk());
  EXPECT_EQ(streamed->status, 413);
  EXPECT_TRUE(chunked.ServerClosed());
}

// At the end of a termination the requests still running are ended; a handler that ignores its
// context cannot be waited for, and is counted.
TEST(ServerShutdownTest, EndRequestsEndsWhatHonoursItsContextAndCountsTheRest) {
  // The router and both atomics are declared before the server, so they outlive it and the
  // references its handlers hold stay valid.
  Router router;
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  router.GET("/honours", {[&](RequestContext& c) {
               ++started;
               c.ctx().Wait();
             }});
  router.GET("/ignores", {[&](RequestContext&) {
               ++started;
               while (!release) std::this_thread::sleep_for(5ms);
             }});
  Server server([&](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); },
                ServerOptions{.io_threads = 1});
  ServingThread serving([&](const ServingThread::OnListening& on_listening) {
    return server.ListenAndServe(Context::Background(), on_listening);
  });
  TestClient honours(serving.port());
  ASSERT_FALSE(honours.Send("GET", "/honours"));
  while (started < 1) std::this_thread::sleep_for(5ms);
  // The result counts the requests still running at the deadline. This handler returns as soon as
  // its context ends, so none is left. The server keeps accepting afterwards, as the next client
  // relies on.
  EXPECT_EQ(server.EndRequests(Clock::now() + 5s), 0u);

  TestClient ignores(serving.port());
  ASSERT_FALSE(ignores.Send("GET", "/ignores"));
  while (started < 2) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server.EndRequests(Clock::now() + 100ms), 1u);
  // Lets the stubborn handler return, so that the count falls from 1 to 0 and the shutdown below
  // can finish within its deadline.
  release = true;
  EXPECT_EQ(server.EndRequests(Clock::now() + 5s), 0u);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server.Shutdown(ctx));
}

// Two connections are open at shutdown: `idle` has sent nothing, `active` has a request in its
// handler. The first `Shutdown` runs out of time on the active one, yet that request is still
// answered once released, and a second `Shutdown` then succeeds.
TEST(ServerShutdownTest, WaitsForActiveRequestsAndClosesIdleOnes) {
  Router router;
  std::promise<void> started;
  std::atomic<bool> release{false};
  router.GET("/slow", {[&](RequestContext& c) {
               started.set_value();
               while (!release) std::this_thread::sleep_for(5ms);
               c.String(200, "done");
             }});
  Server server([&](ResponseWriter& w, Request& r) { router.ServeHTTP(w, r); },
                ServerOptions{.io_threads = 1});
  ServingThread serving([&](const ServingThread::OnListening& on_listening) {
    return server.ListenAndServe(Context::Background(), on_listening);
  });
  TestClient idle(serving.port());
  TestClient active(serving.port());
  ASSERT_FALSE(active.Send("GET", "/slow"));
  started.get_future().wait();

  auto [short_ctx, c1] = WithTimeout(Context::Background(), 100ms);
  EXPECT_TRUE(Is(server.Shutdown(short_ctx), DeadlineExceeded())) << "the active request holds it";
  EXPECT_TRUE(idle.ServerClosed()) << "idle connections are closed at once";
  // This returns while the slow handler is still held, so `ListenAndServe` ends when shutdown
  // begins and does not wait for running requests.
  EXPECT_TRUE(Is(serving.Stopped(), ServerClosed()));
  release = true;
  auto response = active.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "done");
  auto [ctx, c2] = WithTimeout(Context::Background(), 5s);
  EXPECT_FALSE(server.Shutdown(ctx));
}

}  // namespace
}  // namespace base::http
