/*
 * Exercises the HTTP client over real connections to a local server. A recording handler notes
 * what the server received, so tests can compare it with what was sent, and a capturing logger
 * holds what the logging layer wrote. Plain clients cover sending, connection reuse, streaming and
 * cancellation; clients from LoggedService cover the logging and tracing layers together. Handlers
 * run on the server's side while the test thread looks on, hence the mutex around the recorded
 * requests and the atomic heartbeat status.
 */
#include "zeduve/tools/remote/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/mutex.h"
#include "base/testing/matchers.h"
#include "base/trace/trace.h"
#include "tools/fakes/local_server.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace zeduve::tools::remote {
namespace {

using namespace std::chrono_literals;
using base::http::RequestContext;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kHeartbeatPath = "/api/module/v1/discovery/ruzovezu-vod";

struct Seen {
  std::string method;
  std::string content_type;
  std::string body;
  // Optional, so that a header sent with an empty value can be told from one that was not sent.
  std::optional<std::string> authentication;
  std::string traceparent;
  // Includes the client's port, so equal values mean that requests came over the same connection.
  std::string remote_address;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed for all routes, so a request is recorded whichever handler answers it. The entry
    // is assembled before the lock is taken, which keeps reading the body outside the critical
    // section.
    auto record = [this](RequestContext& c) {
      auto body = c.request().Body();
      Seen seen{.method = c.request().method,
                .content_type = std::string(c.request().headers["Content-Type"]),
                .body = body ? *body : "",
                .authentication = std::nullopt,
                .traceparent = std::string(c.request().headers["traceparent"]),
                .remote_address = c.request().remote_address};
      if (auto it = c.request().headers.find("Authentication"); it != c.request().headers.end()) {
        seen.authentication = std::string(it->value());
      }
      base::MutexLock lock(mu_);
      seen_.push_back(std::move(seen));
    };
    auto& router = server_.router();
    router.Use({record});
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
      router.Handle(method, "/echo", {[](RequestContext& c) { c.String(200, "echo"); }});
    }
    router.GET("/status/:code", {[](RequestContext& c) {
                 const int code = std::stoi(c.Param("code"));
                 // A 204 answer must not carry a body, so this status gets an empty one.
                 c.String(code, code == 204 ? "" : "body-" + c.Param("code"));
               }});
    router.GET("/empty", {[](RequestContext& c) { c.String(200, ""); }});
    router.GET("/slow", {[](RequestContext& c) {
                 // Waits on the request's context, so the handler can finish early if that context
                 // ends. The ten seconds merely have to be far longer than the 100 ms after which
                 // the test cancels.
                 c.ctx().WaitFor(10s);
                 c.String(200, "late");
               }});
    // 3 << 20 is 3,145,728 bytes. The streaming test expects this body to arrive without an
    // announced length, and the 60,000 bytes of the next route with one.
    router.GET("/big", {[](RequestContext& c) { c.String(200, std::string(3 << 20, 'x')); }});
    router.GET("/sized", {[](RequestContext& c) { c.String(200, std::string(60000, 'y')); }});
    router.GET("/api/module/v1/storage/:id",
               {[](RequestContext& c) { c.String(200, "SECRET-KEY"); }});
    // The status is read anew for each request, so a test can switch from 200 to 404 on the same
    // path between two calls.
    router.Handle("PUT", std::string(kHeartbeatPath),
                  {[this](RequestContext& c) { c.String(heartbeat_status_.load(), ""); }});
    // Answers 500 on purpose: a skip limited to status 200 would let this request into the log.
    router.Handle("PUT", "/api/module/v1/never-logged",
                  {[](RequestContext& c) { c.String(500, ""); }});
    ASSERT_FALSE(server_.Start());
  }

  std::string url(std::string_view path) const { return server_.URL() + std::string(path); }

  // Returns a copy, so callers can inspect the entries without holding the lock.
  std::vector<Seen> seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }

  // The order of the options matters: tracing is applied last and so wraps logging. Reversed, the
  // logging layer would write its record with the caller's context, and the check for a fresh
  // trace in the record would fail.
  std::shared_ptr<HTTPClientService> LoggedService(bool with_response) {
    return NewHTTPClientService(
        WithLogger({.Logger = logger_,
                    .Formatter = ClientRequestFormatter,
                    .SkipPaths = {.OKStatus = {std::string(kHeartbeatPath)},
                                  .AllStatuses = {"/api/module/v1/never-logged"}},
                    .WithResponse = with_response}),
        WithTraceInjection());
  }

  std::shared_ptr<zeduve::tools::testing::CapturingLogger> logger_ =
      std::make_shared<zeduve::tools::testing::CapturingLogger>();
  std::atomic<int> heartbeat_status_{200};
  base::Mutex mu_;
  std::vector<Seen> seen_ GUARDED_BY(mu_);
  // Last, so that it stops, and its handlers finish, before what they record into goes away: a
  // request whose client gave up may still be in a handler when the test ends.
  ::tools::fakes::LocalServer server_;
};

// The cases include methods with and without a body, and a DELETE that has a content type but no
// body. The empty "Authentication" header checks that libcurl, which can drop headers without a
// value, still sends it.
TEST_F(HTTPClientTest, SendsMethodsBodiesAndHeadersAsGiven) {
  auto service = NewHTTPClientService();
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::string content_type;
  };
  const Case cases[] = {
      {"GET", std::nullopt, ""},
      {"POST", R"({"name":"x"})", "application/json"},
      {"PUT", std::nullopt, ""},
      {"DELETE", std::nullopt, "application/json"},
      {"PATCH", "a=b", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    Request request{.ctx = base::Context::Background(), .method = c.method, .url = url("/echo")};
    request.body = c.body;
    if (!c.content_type.empty()) request.header.Set("Content-Type", c.content_type);
    request.header.Set("Authentication", "");
    auto response = service->GetClient().Execute(std::move(request));
    ASSERT_THAT(response, IsOk()) << c.method;
    EXPECT_EQ(response->StatusCode, 200);
    EXPECT_EQ(response->Status, "200 OK");
    EXPECT_EQ(response->body, "echo");
    // Requests go out one after another, and the answer is back by now, so the newest entry
    // belongs to this case.
    const Seen last = seen().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body.value_or(""));
    EXPECT_EQ(last.content_type, c.content_type) << c.method;
    EXPECT_EQ(last.authentication, "") << "an empty header is still sent";
  }
}

// A line break inside a value would end the header line and let the rest pass as a header of its
// own. The request has to fail before anything is sent, which the empty list of received requests
// confirms.
TEST_F(HTTPClientTest, RejectsHeaderValuesThatWouldSplitTheRequest) {
  auto service = NewHTTPClientService();
  Request request{.ctx = base::Context::Background(), .method = "GET", .url = url("/echo")};
  request.header.Set("Module-Name", "x\r\nInjected: yes");
  EXPECT_FALSE(service->GetClient().Execute(std::move(request)));
  EXPECT_TRUE(seen().empty());
}

// Execute reads the body to its end and then closes it, which is what returns the connection to
// the pool. Closing earlier would drop it, and the five requests would show differing ports.
TEST_F(HTTPClientTest, ReusesKeepAliveConnections) {
  auto service = NewHTTPClientService();
  for (int i = 0; i < 5; ++i) {
    auto response = service->GetClient().Execute(
        {.ctx = base::Context::Background(), .method = "GET", .url = url("/echo")});
    ASSERT_THAT(response, IsOk());
  }
  const auto all = seen();
  ASSERT_EQ(all.size(), 5u);
  for (const auto& s : all) EXPECT_EQ(s.remote_address, all.front().remote_address);
}

TEST_F(HTTPClientTest, StreamsBodiesBothWays) {
  auto service = NewHTTPClientService();
  // The third value is the announced length: -1 when the server sends none, otherwise the exact
  // size. The full body must arrive in both cases.
  for (auto [path, length, announced] :
       {std::tuple{"/big", 3 << 20, -1}, std::tuple{"/sized", 60000, 60000}}) {
    auto response = service->GetClient().Do({.ctx = base::Context::Background(),
                                             .method = "GET",
                                             .url = url(path),
                                             .stream_response = true});
    ASSERT_THAT(response, IsOk());
    EXPECT_EQ(response->content_length, announced) << path;
    auto body = ReadAll(*response->body);
    ASSERT_THAT(body, IsOk());
    EXPECT_EQ(body->size(), size_t(length));
    response->body->Close();
  }

  auto pipe = std::make_shared<Pipe>(base::Context::Background());
  // The writer has its own thread so that the request can read from the pipe while data is still
  // being produced. CloseWrite marks the end of the body; without it the upload would wait for
  // more.
  std::thread writer([pipe] {
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(pipe->Write(std::string(10000, 'a' + i % 26)));
    pipe->CloseWrite();
  });
  Request upload{.ctx = base::Context::Background(), .method = "PUT", .url = url("/echo")};
  // This shared pointer points at the pipe's reader but shares ownership of the pipe, so the pipe
  // lives as long as the request needs its reader.
  upload.body_stream = std::shared_ptr<Reader>(pipe, &pipe->reader());
  upload.header.Set("Content-Type", "application/octet-stream");
  auto uploaded = service->GetClient().Execute(std::move(upload));
  // Joined before the first assertion, since a failed one leaves the test and would destroy a
  // running thread.
  writer.join();
  ASSERT_THAT(uploaded, IsOk());
  const Seen last = seen().back();
  ASSERT_EQ(last.body.size(), 1000000u);
  // 100 blocks of 10,000 bytes make 1,000,000. Offset 990,000 starts the last block, i = 99, and
  // 99 % 26 = 21 gives 'v'. A lost or reordered block would show here or in the size.
  EXPECT_EQ(last.body.substr(990000, 3), "vvv");
}

// The error must still be recognisable as a cancellation beneath the text that names the method
// and URL, because callers tell the two apart with base::Is.
TEST_F(HTTPClientTest, EndingTheContextAbortsTheRequest) {
  auto service = NewHTTPClientService();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto response = service->GetClient().Execute({.ctx = ctx, .method = "GET", .url = url("/slow")});
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(base::Is(response.error(), base::Canceled())) << response.error();
  EXPECT_THAT(response, ErrorText(StartsWith("Get \"" + url("/slow") + "\"")));
}

TEST_F(HTTPClientTest, LogsAnsweredRequestsExceptSkippedOnes) {
  auto service = LoggedService(false);
  auto send = [&](std::string method, const std::string& path) {
    return service->GetClient().Execute(
        {.ctx = base::Context::Background(), .method = std::move(method), .url = url(path)});
  };
  heartbeat_status_ = 200;
  ASSERT_TRUE(send("PUT", std::string(kHeartbeatPath)));
  // The query is not part of the comparison, so this request is skipped like the one before it.
  ASSERT_TRUE(send("PUT", std::string(kHeartbeatPath) + "?probe=1"));
  ASSERT_TRUE(send("PUT", "/api/module/v1/never-logged"));
  EXPECT_TRUE(logger_->Records().empty());

  // The same path now answers 404. Its entry covers status 200 alone, so this time a record
  // appears.
  heartbeat_status_ = 404;
  ASSERT_TRUE(send("PUT", std::string(kHeartbeatPath)));
  ASSERT_TRUE(send("GET", "/status/503?a=1"));
  const auto records = logger_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::kInfo);
  // The duration differs from run to run, so the text before and after it is compared separately.
  EXPECT_THAT(records[0].message, StartsWith("client request | Duration="));
  EXPECT_THAT(records[0].message,
              EndsWith(" | Status=404 Not Found | Method=PUT | URL=" + url(kHeartbeatPath)));
  EXPECT_THAT(records[1].message, EndsWith(" | Status=503 Service Unavailable | Method=GET | URL=" +
                                           url("/status/503?a=1")));

  logger_->Clear();
  // Nothing is expected to listen on port 1. Without an answer there is no record, and the logging
  // layer reports the failure through the wrapped error instead.
  auto failed = service->GetClient().Execute(
      {.ctx = base::Context::Background(), .method = "GET", .url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed, ErrorText(StartsWith("tools logger NewTransport RoundTrip failed: ")));
  EXPECT_TRUE(logger_->Records().empty());
}

TEST_F(HTTPClientTest, ResponseBodiesInRecordsExceptDownloads) {
  auto service = LoggedService(true);
  auto send = [&](const std::string& path, bool stream = false) {
    return service->GetClient().Execute({.ctx = base::Context::Background(),
                                         .method = "GET",
                                         .url = url(path),
                                         .stream_response = stream});
  };
  auto failed = send("/status/500");
  ASSERT_TRUE(failed);
  // The body has already been read for the record, so this shows that the caller still receives it
  // from the copy in memory.
  EXPECT_EQ(failed->body, "body-500");
  auto empty = send("/empty");
  ASSERT_TRUE(empty);
  // Recognised as a download by its path, with the query ignored. The next download is recognised
  // by its stream flag, whatever its path.
  auto key = send("/api/module/v1/storage/key.json?zip=false");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->body, "SECRET-KEY");
  auto streamed = send("/status/202", true);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->body, "body-202");

  const auto records = logger_->Records();
  // Downloads are logged too; what they lack is the body.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_THAT(records[0].message, EndsWith(" | ResponseBody=body-500"));
  // Bodies are on for this client, but an empty one adds no field to the record.
  EXPECT_THAT(records[1].message, Not(HasSubstr("ResponseBody")));
  for (const auto& record : records) EXPECT_THAT(record.message, Not(HasSubstr("SECRET-KEY")));
  EXPECT_THAT(records[3].message, Not(HasSubstr("ResponseBody")));
}

TEST_F(HTTPClientTest, PropagatesTheCallersTraceIntoHeadersAndRecords) {
  auto service = LoggedService(false);
  const auto tracer = base::trace::GetTracer("test");
  auto [ctx, span] = tracer.Start(base::Context::Background(), "caller");
  ASSERT_TRUE(service->GetClient().Execute({.ctx = ctx, .method = "GET", .url = url("/echo")}));
  // This context has no span, so the tracing layer has to begin a trace of its own.
  ASSERT_TRUE(service->GetClient().Execute(
      {.ctx = base::Context::Background(), .method = "GET", .url = url("/echo")}));

  const auto all = seen();
  ASSERT_EQ(all.size(), 2u);
  const auto records = logger_->Records();
  ASSERT_EQ(records.size(), 2u);

  auto with_caller = base::trace::ParseTraceparent(all[0].traceparent);
  ASSERT_TRUE(with_caller) << all[0].traceparent;
  EXPECT_EQ(with_caller->trace_id, span->context().trace_id);
  EXPECT_NE(with_caller->span_id, span->context().span_id) << "the client span is a child";
  // The record is written with the context the tracing layer passed inward, so log and header name
  // the same trace.
  EXPECT_EQ(records[0].trace_id, span->context().trace_id.Hex());

  auto fresh = base::trace::ParseTraceparent(all[1].traceparent);
  ASSERT_TRUE(fresh) << all[1].traceparent;
  EXPECT_TRUE(fresh->trace_id.IsValid());
  EXPECT_NE(fresh->trace_id, span->context().trace_id);
  // Here the caller has no trace, so the identifier can have come only from the client span. This
  // is the check that depends on tracing being the outer layer.
  EXPECT_EQ(records[1].trace_id, fresh->trace_id.Hex());
}

// The unit follows the size of the duration: 8300 us is shown as 8.3ms and 1200 ms as 1.2s. The
// first rendering has neither body nor remote address and ends at the URL; once set, both follow
// it in that order.
TEST(ClientRequestFormatterTest, RendersTheRecord) {
  LogParams params{.URL = "http://127.0.0.1:6011/api/module/v1/discovery/ruzovezu-vod",
                   .Method = "PUT",
                   .Status = "404 Not Found",
                   .StatusCode = 404,
                   .Duration = 8300us};
  EXPECT_EQ(ClientRequestFormatter(params),
            "client request | Duration=8.3ms | Status=404 Not Found | Method=PUT | "
            "URL=http://127.0.0.1:6011/api/module/v1/discovery/ruzovezu-vod");
  params.Response = "{}";
  params.RemoteAddr = "10.0.0.1:5";
  params.Duration = 1200ms;
  EXPECT_EQ(ClientRequestFormatter(params),
            "client request | Duration=1.2s | Status=404 Not Found | Method=PUT | "
            "URL=http://127.0.0.1:6011/api/module/v1/discovery/ruzovezu-vod | ResponseBody={} | "
            "RemoteAddr=10.0.0.1:5");
}

}  // namespace
}  // namespace zeduve::tools::remote
