// The service's router over real HTTP on loopback, with a fake connector use case that can offer
// or withhold each capability and produce chunks, errors and delays on demand.
#include "api/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <optional>
#include <thread>

#include "api/http/handlers.h"
#include "api/http/server.h"
#include "api/http/testing/test_serving.h"
#include "base/http/testing/test_client.h"
#include "base/mutex.h"
#include "base/testing/matchers.h"
#include "base/trace/trace.h"
#include "config/config.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "zeduve/tools/version.h"

namespace api::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestServing;
namespace puc = internal::plugin_use_case;
namespace pc = zeduve::tools::remote::plugin_client;
namespace sl = zeduve::tools::logging::system_logger;
using base::testing::ErrorText;
using base::testing::IsOk;
using zeduve::tools::Level;
using zeduve::tools::types::Row;
using zeduve::tools::types::Value;

// Answer for failures that bring no service error of their own: a body that cannot be decoded, or
// the plain error FakeBase::CheckConnection returns. Tests compare it as a whole string, so key
// order, key case and the null at the end are part of the contract. The answer to a caught
// exception is a different, shorter body.
constexpr char kInternalError[] =
    R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";

// Stands in for the system logger's output and keeps level and message in memory. Server threads
// write while the test thread searches, hence the mutex around records_.
class CaptureOutput final : public sl::Output {
 public:
  // The already formatted text is ignored: tests match on the message alone. The empty error
  // returned means the write succeeded.
  base::Error Write(const sl::Record& record, std::string_view) override {
    base::MutexLock lock(mu_);
    records_.push_back({record.level, record.message});
    return {};
  }
  // Returns a copy taken under the lock, so a caller can walk it while requests still add records.
  std::vector<std::pair<Level, std::string>> Records() {
    base::MutexLock lock(mu_);
    return records_;
  }
  // Messages containing `text`.
  std::vector<std::pair<Level, std::string>> Find(std::string_view text) {
    std::vector<std::pair<Level, std::string>> out;
    // The loop runs over the copy from Records(), so mu_ is not held during the search. Matches
    // keep the order they were logged in, which lets a test treat element 0 as the earliest.
    for (auto& r : Records()) {
      if (r.second.find(text) != std::string::npos) out.push_back(r);
    }
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<std::pair<Level, std::string>> records_ GUARDED_BY(mu_);
};

// What the fake produces for a load and what it saw.
struct Script {
  // Sent in this order. Fill it before the load request is made: the producer thread reads it
  // without a lock.
  std::vector<puc::RecordRows> chunks;
  base::Error error;                 // sent after the chunks when set
  // Left default it is not valid(), and the producer then starts at once. Tests that need to look
  // at the state before the first chunk put a future here.
  std::shared_future<void> release;  // the producer waits for it before producing
  // Raised by the producer thread and read by the test thread. It counts chunks the queue has
  // accepted, not chunks the client has received.
  std::atomic<int> sent{0};
  // Fulfilled once, when the use case is called. A promise takes a single value, so one Script
  // serves one load; a second load on it would throw.
  std::promise<base::Context> load_ctx;
  // Written before load_ctx is fulfilled. A test must get that future first; only then is this
  // field sure to be complete and visible to its thread.
  pc::LoadDataRequest load_request;
};

// The use case without the optional capabilities. Tests of missing capabilities run against this
// class alone; FakeFull builds on it for the rest.
class FakeBase : public virtual puc::Interface {
 public:
  explicit FakeBase(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Blocks until each producer has returned, because destroying a joinable std::thread ends the
  // process. A producer therefore has to finish even when its client is gone or its test has
  // failed early.
  ~FakeBase() override {
    for (auto& t : producers_) t.join();
  }
  base::Error CheckConnection(const base::Context&, const pc::ConnectRequest& r) override {
    // A plain error with no service error attached, which the handler answers with 500 and
    // kInternalError. The body {} reaches this branch: it decodes, but leaves ConnectFields empty.
    return r.ConnectFields.empty() ? base::Error::New("no fields") : base::Error();
  }
  base::Result<pc::GetColumnsResponse> GetColumns(const base::Context&,
                                                  const pc::GetColumnsRequest&) override {
    // The nullopt becomes "progress_type":null in the answer, and ColumnTypeNumber becomes
    // "BaseType":1.
    return pc::GetColumnsResponse{
        std::vector<zeduve::tools::types::ColumnInfo>{
            {"id", "id", "Int32", zeduve::tools::types::ColumnTypeNumber}},
        std::nullopt};
  }
  zeduve::tools::types::InfoResponse Info(const base::Context&) override {
    return internal::ruzovezu_vod::plugin_use_case::Descriptor();
  }
  std::shared_ptr<puc::LoadQueues> LoadData(const base::Context& ctx,
                                            const pc::LoadDataRequest& request) override {
    // The queues go back to the handler at once while a thread fills them. That is what lets the
    // response headers leave before any row exists.
    auto queues = std::make_shared<puc::LoadQueues>();
    // Must stay ahead of set_value below: fulfilling the promise is what publishes the request to
    // the test thread.
    script_->load_request = request;
    script_->load_ctx.set_value(ctx);
    // Script, queues and context are captured by value and `this` is not. The thread thus keeps
    // what it uses alive and never touches the fake, whose derived part is already gone when
    // ~FakeBase joins.
    producers_.emplace_back([script = script_, queues, ctx] {
      // Uses wait() and not get(): if a failed ASSERT leaves the test early, its promise is
      // destroyed unfulfilled, which makes the future ready. wait() then returns, where get()
      // would throw on this thread, and the join can finish.
      if (script->release.valid()) script->release.wait();
      for (const auto& chunk : script->chunks) {
        // An error here means the chunk was not taken, for instance because the load was
        // cancelled. Production stops, with neither the count raised nor the script's error sent.
        if (queues->SendRows(ctx, chunk)) return;
        ++script->sent;
      }
      // The result is dropped because the thread ends here either way.
      if (script->error) (void)queues->SendError(ctx, script->error);
    });
    return queues;
  }

 protected:
  std::shared_ptr<Script> script_;
  std::vector<std::thread> producers_;
};

// Rows as the use case writes them: an array in pieces, one of them large enough to be handed to
// the response by itself.
zeduve::tools::types::JsonRows piecesOfRows() {
  // Three pieces: an opening [{"a":1}, a second object holding 102400 x characters, and the
  // closing bracket. No piece is valid JSON by itself; only joined in order do they form an array
  // of two objects.
  return {{R"([{"a":1})", R"(,{"b":")" + std::string(100 * 1024, 'x') + R"("})", "]"}};
}

// Adds the optional capabilities, so that routes such as get-rows, aggregate and table-list, which
// answer 501 over FakeBase, answer with data.
class FakeFull final : public FakeBase,
                       public puc::TabularSourceInterface,
                       public puc::DatabaseInterface {
 public:
  using FakeBase::FakeBase;
  base::Result<pc::GetRowsResponse> GetRows(const base::Context&,
                                            const pc::GetRowsRequest&) override {
    // The total of 2 matches the two objects in piecesOfRows().
    return pc::GetRowsResponse{piecesOfRows(), 2};
  }
  base::Result<pc::GetAggregateResponse> Aggregate(const base::Context&,
                                                   const pc::GetAggregateRequest& r) override {
    // A request without rules fails, so a test that wants rows has to send at least one entry in
    // rule_group.
    if (r.rule_group.empty()) return base::Fail(base::Error::New("no rules"));
    return pc::GetAggregateResponse{piecesOfRows()};
  }
  std::vector<std::string> AggregateFuncsImplemented() override { return {"SUM", "AVG"}; }
  base::Result<pc::CountAggregateResponse> CountAggregate(
      const base::Context&, const pc::CountAggregateRequest&) override {
    return pc::CountAggregateResponse{7};
  }
  pc::GetDSNResponse GetDsn(const pc::GetDSNRequest&) override { return {"grpc://secret@host"}; }
  base::Result<pc::TableListResponse> TableList(const base::Context&,
                                                const pc::TableListRequest&) override {
    // An absent row list, not an empty one: the answer must read "rows":null and not "rows":[].
    return pc::TableListResponse{std::nullopt, 0};
  }
};

// Runs the router behind a real listener. A test fills script_ if it needs a load, calls Start(),
// sends requests with Do() or its own TestClient, then inspects output_. The system logger is
// shared by the whole process, so its entry is swapped in SetUp and put back in TearDown.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process-wide as well; the health check's expected body contains this version.
    zeduve::tools::SetVersion("2.10.2");
    auto logger = sl::GetSystemLogger();
    // Has to be read before SetEntry replaces it, or TearDown would have nothing to restore.
    saved_entry_ = logger->Current();
    logger->SetEntry(sl::NewSystemLogger("ruzovezu-vod", 0, "2.10.2", 4, {output_}, *logger));
  }

  // Port 0 lets the system pick a free port, so tests can run side by side; port_ receives the
  // real one once the listener is up.
  void Start(bool full = true, const config::HttpConfig& settings = config::HttpConfig{
                                   .Host = "127.0.0.1", .Port = 0}) {
    if (full) {
      use_case_ = std::make_unique<FakeFull>(script_);
    } else {
      use_case_ = std::make_unique<FakeBase>(script_);
    }
    // The handlers work on the use case and the router borrows the handlers, so each is created
    // before what depends on it and TearDown goes the opposite way.
    handlers_ = std::make_unique<Handlers>(*use_case_);
    auto router = NewRouter(handlers_->deps());
    // Added to the finished router, so these routes pass through the same middleware chain as the
    // service's own.
    router->POST("/test/panic", {[](base::http::RequestContext&) -> void {
                   throw std::runtime_error("index out of range");
                 }});
    // Same exception type as /test/panic. Only the text tells the recovery that the client's
    // connection broke, so the words "broken pipe" matter here.
    router->POST("/test/gone", {[](base::http::RequestContext&) -> void {
                   throw std::runtime_error("write tcp 127.0.0.1:6068: write: broken pipe");
                 }});
    // The 200 ms are chosen to fall between two bounds of the duration histogram, 0.15 s and 0.225
    // s; RequestMetricsInBothFormats depends on it.
    router->GET("/test/slow", {[](base::http::RequestContext& c) {
                  std::this_thread::sleep_for(200ms);
                  c.String(200, "slow");
                }});
    serving_.emplace(std::move(router), std::make_shared<zeduve::tools::NopLogger>(), settings);
    port_ = serving_->port();
  }

  void TearDown() override {
    // Empty when a test is skipped before Start().
    if (serving_) {
      // The server stops first so that no request is still using the handlers. Then the handlers
      // go, then the use case, whose destructor joins the producers. The logger entry is restored
      // last, so whatever these steps log still lands in output_.
      EXPECT_FALSE(serving_->Shutdown());
      serving_.reset();
    }
    handlers_.reset();
    use_case_.reset();
    sl::GetSystemLogger()->SetEntry(saved_entry_);
  }

  // Uses a new client for each call. A transport failure is recorded as a test failure and a
  // default response returned, so callers can read the fields without a check. `headers` holds raw
  // header lines, each ending in \r\n.
  base::http::testing::TestResponse Do(const std::string& method, const std::string& target,
                                       const std::string& body = "",
                                       const std::string& headers = "") {
    auto response = base::http::testing::TestClient(port_).Do(method, target, body, headers);
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response ? *response : base::http::testing::TestResponse{};
  }

  // A missing header gives an empty string, which is how tests assert that no Content-Type was
  // sent.
  std::string Header(const base::http::testing::TestResponse& r, std::string_view name) {
    auto it = r.headers.find(boost::beast::string_view(name.data(), name.size()));
    return it == r.headers.end() ? std::string() : std::string(it->value());
  }

  // Shared with the logger entry, which may hold on to it as long as it is installed.
  std::shared_ptr<CaptureOutput> output_ = std::make_shared<CaptureOutput>();
  sl::Entry saved_entry_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  // Declared in order of dependence: members are destroyed in reverse, so even without TearDown
  // the server would go before the handlers and the handlers before the use case.
  std::unique_ptr<puc::Interface> use_case_;
  std::unique_ptr<Handlers> handlers_;
  std::optional<TestServing> serving_;
  uint16_t port_ = 0;
};

TEST_F(RouterTest, HealthInfoAndTheRequestLog) {
  Start();
  auto health = Do("GET", "/api/health-check?x=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"version":"2.10.2","success":1})");
  EXPECT_EQ(Header(health, "Content-Type"), "application/json; charset=utf-8");

  auto info = Do("GET", "/api/v1/info?x=1");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, zeduve::tools::types::json::Marshal(
                           internal::ruzovezu_vod::plugin_use_case::Descriptor()));
  // The comparison above uses the same marshaller on both sides and would not notice a change in
  // its format. This literal pins how an absent value and a list are written.
  EXPECT_THAT(info.body, HasSubstr(R"("placeholder":null,"help":[)"));

  EXPECT_EQ(Do("GET", "/metrics_v2").status, 200);
  EXPECT_EQ(Do("GET", "/api/v1/metrics").status, 200);

  const auto records = output_->Find("incoming request");
  ASSERT_EQ(records.size(), 1u);  // the polling endpoints are skipped
  EXPECT_EQ(records[0].first, Level::kInfo);
  // The logged path includes the query string.
  EXPECT_EQ(records[0].second,
            "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info?x=1");
}

TEST_F(RouterTest, ProcessMetricsStartAtZeroCpu) {
  Start();
  auto first = Do("GET", "/api/v1/metrics");
  EXPECT_EQ(first.status, 200);
  // The comma after the 0 matters: it demands exactly zero for the first reading. The second
  // reading depends on the load of the machine, so only its key is checked.
  EXPECT_THAT(first.body, StartsWith(R"({"cpu":0,"memory":)"));
  auto second = Do("GET", "/api/v1/metrics");
  EXPECT_THAT(second.body, StartsWith(R"({"cpu":)"));
}

TEST_F(RouterTest, MissingCapabilitiesAnswer501WithoutReadingTheBody) {
  Start(/*full=*/false);
  struct Case {
    std::string target;
  };
  for (const std::string target :
       {"/api/v1/dataset-list", "/api/v1/dataset-table", "/api/v1/get-rows", "/api/v1/get-dsn",
        "/api/v1/aggregate", "/api/v1/count-aggregate", "/api/v1/table-list", "/api/v1/export",
        "/api/v1/archive", "/api/v1/archive/7/main/export", "/api/v1/archive/7/download"}) {
    // The body is deliberately not JSON. Were it decoded before the capability check, the answer
    // would be 500 with kInternalError instead of an empty 501.
    auto response = Do("POST", target, "{not json at all");
    EXPECT_EQ(response.status, 501) << target;
    EXPECT_EQ(response.body, "") << target;
  }
  EXPECT_EQ(Do("GET", "/api/v1/aggregate-func-implemented?is_local=true").status, 501);
  const auto records = output_->Find("StatusCode=501");
  ASSERT_FALSE(records.empty());
  // A missing capability is an expected answer: it is logged at Info and, as checked at the end,
  // leaves no ResponseError record.
  EXPECT_EQ(records[0].first, Level::kInfo);
  EXPECT_EQ(records[0].second,
            "incoming request | StatusCode=501 | Method=POST | Path=/api/v1/dataset-list");
  EXPECT_TRUE(output_->Find("rest-service ResponseError").empty());
}

TEST_F(RouterTest, UndecodableBodiesAnswerTheInternalErrorBody) {
  Start();
  for (const std::string target : {"/api/v1/get-columns", "/api/v1/load-data", "/api/v1/get-rows",
                                   "/api/v1/aggregate", "/api/module/v1/check-connection"}) {
    // Three ways to fail decoding: no body at all, JSON that breaks off, and well-formed JSON with
    // a string where a list belongs.
    for (const std::string body :
         {"", "{\"connect_fields\": [", "{\"connect_fields\": \"host\"}"}) {
      auto response = Do("POST", target, body);
      EXPECT_EQ(response.status, 500) << target << " " << body;
      EXPECT_EQ(response.body, kInternalError) << target;
      EXPECT_EQ(Header(response, "Content-Type"), "application/json; charset=utf-8");
    }
  }
  const auto logged = output_->Find("rest-service ResponseError: ");
  // Five targets times three bodies, one record each. The cause shows up only in the log; the
  // client sees the fixed body.
  ASSERT_EQ(logged.size(), 15u);
  for (const auto& [level, message] : logged) {
    EXPECT_EQ(level, Level::kError);
    EXPECT_THAT(
        message,
        StartsWith(
            "rest-service ResponseError: rest_service service Bind ShouldBindWith failed: "));
  }
}

TEST_F(RouterTest, RoutesAsRegistered) {
  Start();
  // Registered for POST only. A known path with another method answers 404, not 405.
  EXPECT_EQ(Do("GET", "/api/v1/load-data").status, 404);
  auto wrong = Do("POST", "/api/v1/check-connection", R"({"connect_fields":[]})");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.body, "404 page not found");

  // Success is an empty 200 without a Content-Type; a failed check differs by status and body.
  auto check =
      Do("POST", "/api/module/v1/check-connection", R"({"connect_fields":[{"name":"host"}]})");
  EXPECT_EQ(check.status, 200);
  EXPECT_EQ(check.body, "");
  EXPECT_EQ(Header(check, "Content-Type"), "");
  // A use-case error without a service error is a 500.
  EXPECT_EQ(Do("POST", "/api/module/v1/check-connection", "{}").body, kInternalError);

  auto columns = Do("POST", "/api/v1/get-columns", "{}");
  EXPECT_EQ(
      columns.body,
      R"({"columns":[{"Name":"id","Path":"id","Type":"Int32","BaseType":1}],"progress_type":null})");
  EXPECT_EQ(Do("GET", "/api/v1/aggregate-func-implemented?is_local=1").body, R"(["SUM","AVG"])");
  EXPECT_EQ(Do("POST", "/api/v1/count-aggregate", "{}").body, R"({"total":7})");
  EXPECT_EQ(Do("POST", "/api/v1/table-list", "{}").body, R"({"rows":null,"total":0})");
  EXPECT_EQ(Do("POST", "/api/v1/get-dsn", "{}").body, R"({"DSN":"grpc://secret@host"})");
}

// A body over http.max_body_size is answered 413 through the error model, logged and counted like
// any other request.
TEST_F(RouterTest, BodiesOverTheLimitAreAnswered413WithTheirRecord) {
  Start(true, config::HttpConfig{.Host = "127.0.0.1", .Port = 0, .MaxBodySize = 1});
  // 2 << 20 is 2097152 bytes, over the limit that a MaxBodySize of 1 sets. The 1002-byte body at
  // the end of the test stays under it, so the setting does not count single bytes.
  auto refused = Do("POST", "/api/v1/get-columns", std::string(2 << 20, ' '));
  EXPECT_EQ(refused.status, 413);
  const auto body = boost::json::parse(refused.body);
  EXPECT_EQ(body.at("code"), "request entity too large");
  // The key is httpCode in this answer, while kInternalError spells it HttpCode; at() is
  // case-sensitive and throws when the key is missing.
  EXPECT_EQ(body.at("httpCode"), 413);
  EXPECT_EQ(output_->Find("StatusCode=413 | Method=POST | Path=/api/v1/get-columns").size(), 1u);
  EXPECT_THAT(
      Do("GET", "/metrics_v2").body,
      HasSubstr(R"(http_requests_total{code="413",method="post",path="/api/v1/get-columns",)"
                R"(service="ruzovezu-vod"} 1)"));
  // A body within the limit is read as usual.
  EXPECT_EQ(Do("POST", "/api/v1/get-columns", std::string(1000, ' ') + "{}").status, 200);
}

// Calls ValidateSettings directly, without a server. The table takes values on both sides of a
// limit: header size 4095 passes and 4096 does not, port 65535 passes and 70000 does not, and a
// body size of 1 << 20 is the 1048576 named as the maximum.
TEST(HttpSettingsTest, WhatTheListenerCannotTakeIsRefusedAtStart) {
  struct Case {
    config::HttpConfig settings;
    // A view, not a string: g++ -O3 otherwise warns of the settings' string in its clean-up path.
    std::string_view error;  // empty: accepted
  } cases[] = {
      {{.Port = 6068}, ""},
      {{.Port = 65535, .MaxHeaderSize = 4095, .MaxBodySize = 1 << 20}, ""},
      {{.Port = 70000}, "http.port 70000 is not a TCP port: set 0 to 65535"},
      {{.MaxHeaderSize = 4096}, "http.max_header_size 4096 is out of range: set 0 (1 MiB) to 4095"},
      {{.MaxHeaderSize = -1}, "http.max_header_size -1 is out of range"},
      {{.MaxBodySize = -5}, "http.max_body_size -5 is out of range: set 0 (64 MiB) to 1048576"},
      {{.ReadTimeout = -1}, "http.read_timeout -1 is negative"},
  };
  for (const auto& c : cases) {
    const base::Error err = ValidateSettings(c.settings);
    // Accepted cases need their own branch: an empty prefix matches any text, so StartsWith would
    // let an unexpected error through.
    if (c.error.empty()) {
      EXPECT_THAT(err, IsOk());
    } else {
      EXPECT_THAT(err, ErrorText(::testing::StartsWith(std::string(c.error))));
    }
  }
}

TEST_F(RouterTest, RowsWrittenInPiecesArriveWhole) {
  Start();
  std::string rows;
  // Joined here in the order the fake returns them; the answers below must contain exactly these
  // bytes, whatever way the pieces were written to the socket.
  for (const auto& piece : piecesOfRows().pieces) rows += piece;
  auto page = Do("POST", "/api/v1/get-rows", "{}");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Header(page, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(page.body, R"({"rows":)" + rows + R"(,"total":2})");
  auto aggregate = Do("POST", "/api/v1/aggregate", R"({"rule_group":[{"table_name":["t"]}]})");
  EXPECT_EQ(aggregate.status, 200);
  EXPECT_EQ(aggregate.body, R"({"rows":)" + rows + "}");
}

TEST_F(RouterTest, HandlerFaultsAnswer500AndAreLogged) {
  Start();
  auto response = Do("POST", "/test/panic", "{}");
  EXPECT_EQ(response.status, 500);
  // This body comes from the recovery, not from the error model behind kInternalError.
  EXPECT_EQ(response.body, R"({"Message":"internal server error"})");
  const auto logged =
      output_->Find("incoming request | StatusCode=500 | Method=POST | Path=/test/panic");
  ASSERT_EQ(logged.size(), 1u);
  // The level does not follow the status. This 500 is logged at Info, and the recovery reports the
  // exception in a record of its own; the broken connection below is logged at Error with its text
  // attached.
  EXPECT_EQ(logged[0].first, Level::kInfo);
  EXPECT_FALSE(output_->Find("index out of range").empty());  // the recovery's report
  EXPECT_FALSE(output_->Find("panic recovered").empty());
  // The service goes on.
  EXPECT_EQ(Do("GET", "/api/health-check").status, 200);

  // A client whose connection broke gets no answer; the request is logged with the error.
  (void)Do("POST", "/test/gone", "{}");
  const auto gone = output_->Find("Path=/test/gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].first, Level::kError);
  EXPECT_THAT(gone[0].second,
              HasSubstr(" | Error=Error #01: write tcp 127.0.0.1:6068: write: broken pipe\n"));
  // Still the single report of /test/panic: a broken connection adds none.
  EXPECT_TRUE(output_->Find("panic recovered:").size() == 1u);
}

TEST_F(RouterTest, ResponseBodiesAreLoggedExceptDataSourceNames) {
  // The flag is on only while Start() builds the server, yet the later requests are logged with
  // their bodies, so it is read at construction. Resetting it at once keeps this process-wide
  // setting from reaching other tests.
  config::Get().Log.WithResponse = true;
  Start();
  config::Get().Log.WithResponse = false;
  auto info = Do("GET", "/api/v1/info");
  (void)Do("POST", "/api/v1/get-dsn", "{}");
  // The 404 answer of an unrouted path passes the middleware like any other answer.
  EXPECT_EQ(Do("GET", "/no/such/path").status, 404);
  EXPECT_EQ(output_
                ->Find("incoming request | StatusCode=404 | Method=GET | Path=/no/such/path | "
                       "ResponseBody=404 page not found")
                .size(),
            1u);
  EXPECT_EQ(
      output_
          ->Find(
              "incoming request | StatusCode=200 | Method=GET | Path=/api/v1/info | ResponseBody=" +
              info.body)
          .size(),
      1u);
  const auto dsn = output_->Find("Path=/api/v1/get-dsn");
  ASSERT_EQ(dsn.size(), 1u);
  // Compared for equality, not by prefix: the record must end at the path, with no ResponseBody
  // part, although response logging is on.
  EXPECT_EQ(dsn[0].second,
            "incoming request | StatusCode=200 | Method=POST | Path=/api/v1/get-dsn");
}

// A whole record of one row {"v": value}, as one piece.
puc::RecordRows chunkOf(const std::string& value, bool complete = false) {
  // chunkOf("a") gives [{"v":"a"}]. The value is inserted unescaped, so it must not contain quotes
  // or backslashes.
  return {.text = R"([{"v":")" + value + R"("}])",
          .rows = 1,
          .ends_record = true,
          .complete = complete};
}

// A piece of a record: `text` as written, ending the record or not.
puc::RecordRows piece(std::string text, size_t rows, bool ends_record, bool complete = false) {
  // `rows` is the number of rows in this piece alone: a lone closing bracket counts 0.
  return {.text = std::move(text), .rows = rows, .ends_record = ends_record, .complete = complete};
}

TEST_F(RouterTest, LoadStreamSendsHeadersFirstThenEachChunk) {
  std::promise<void> release;
  // Holds the producer before its first chunk, so headers that arrive now cannot have been
  // triggered by data.
  script_->release = release.get_future().share();
  script_->chunks = {chunkOf("a"), chunkOf("b"), chunkOf("c", true)};
  Start();
  base::http::testing::TestClient client(port_);
  ASSERT_FALSE(
      client.Send("POST", "/api/v1/load-data",
                  R"({"limit":2,"columns":[{"name":"v","path":"v","type":"Utf8","baseType":0}]})"));
  // The producer has not produced anything yet.
  auto head = client.ReadHeader();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(Header(*head, "Content-Type"), "application/x-ndjson");
  EXPECT_EQ(Header(*head, "Cache-Control"), "no-cache");
  EXPECT_EQ(Header(*head, "Transfer-Encoding"), "chunked");
  EXPECT_EQ(script_->sent, 0);
  (void)script_->load_ctx.get_future().get();  // the use case has been called
  const auto& columns = script_->load_request.Columns;
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].Name, "v");
  EXPECT_EQ(columns[0].Type, "Utf8");
  EXPECT_EQ(script_->load_request.Limit, 2);

  release.set_value();
  std::string all;
  std::vector<std::string> chunks;
  // ReadChunk has two levels of optional: an empty outer one is a failed read, an empty inner one
  // the regular end of the body.
  for (;;) {
    auto chunk = client.ReadChunk();
    ASSERT_TRUE(chunk.has_value());
    if (!*chunk) break;
    chunks.push_back(**chunk);
  }
  // Each element is one HTTP chunk and holds one whole record, so a client gets every record as
  // soon as it is complete. Only the last, built with complete = true, says so.
  EXPECT_EQ(chunks,
            (std::vector<std::string>{
                R"({"data":[{"v":"a"}],"progress":0,"total":0,"complete":false,"error":""})",
                R"({"data":[{"v":"b"}],"progress":0,"total":0,"complete":false,"error":""})",
                R"({"data":[{"v":"c"}],"progress":0,"total":0,"complete":true,"error":""})"}));
}

TEST_F(RouterTest, LoadStreamEndsWithOneErrorRecord) {
  script_->chunks = {chunkOf("a")};
  // Two wraps around a root cause. The client is given only the innermost text, while the log
  // keeps the outer context.
  script_->error = base::Wrap(base::Wrap(base::Error::New("dial tcp: connection refused"),
                                         "module_use_case useCase read Connect failed"),
                              "outer");
  Start();
  auto response = Do("POST", "/api/v1/load-data", R"({"limit":1})");
  // The headers leave before the load has produced anything, so a later failure cannot change the
  // status and has to travel inside the stream.
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(
      response.body,
      R"({"data":[{"v":"a"}],"progress":0,"total":0,"complete":false,"error":""})"
      R"({"data":null,"progress":0,"total":0,"complete":false,"error":"dial tcp: connection refused"})");
  EXPECT_EQ(output_->Find("outer: module_use_case useCase read Connect failed").size(), 1u);
}

TEST_F(RouterTest, RecordsArriveInPiecesAndAFailureClosesTheOpenOne) {
  // A record in three pieces, then one that breaks off after its first piece.
  script_->chunks = {piece(R"([{"v":1})", 1, false), piece(R"(,{"v":2})", 1, false),
                     piece("]", 0, true), piece(R"([{"v":3})", 1, false)};
  script_->error = base::Error::New("injected failure of result part 2");
  Start();
  auto response = Do("POST", "/api/v1/load-data", R"({"limit":0})");
  EXPECT_EQ(response.status, 200);
  // The first three pieces come out as one record with two rows. The fourth left its array open:
  // the handler adds the bracket and puts the error into that same record, where
  // LoadStreamEndsWithOneErrorRecord, with nothing open, gets a separate one with "data":null.
  EXPECT_EQ(response.body,
            R"({"data":[{"v":1},{"v":2}],"progress":0,"total":0,"complete":false,"error":""})"
            R"({"data":[{"v":3}],"progress":0,"total":0,"complete":false,)"
            R"("error":"injected failure of result part 2"})");
}

TEST_F(RouterTest, ClientGoingAwayCancelsTheProducer) {
  std::promise<void> release;
  // With the producer held, no write can fail and reveal the closed connection. The cancellation
  // must come from the server noticing it by itself.
  script_->release = release.get_future().share();
  script_->chunks = {chunkOf("a")};
  Start();
  {
    base::http::testing::TestClient client(port_);
    ASSERT_FALSE(client.Send("POST", "/api/v1/load-data", "{}"));
    ASSERT_TRUE(client.ReadHeader().has_value());
    client.Close();
  }
  const base::Context producer_ctx = script_->load_ctx.get_future().get();
  // True when the context is cancelled within the second. Checked before the release, so the
  // producer's own progress plays no part in it.
  EXPECT_TRUE(producer_ctx.WaitFor(1s));
  release.set_value();
  // Bounded: the handler logs one of its two endings.
  for (int i = 0; i < 100 && output_->Find("client gone in middle of stream").empty() &&
                  output_->Find("context canceled").empty();
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(output_->Find("client gone in middle of stream").empty() &&
               output_->Find("context canceled").empty());
}

TEST_F(RouterTest, SlowReaderHoldsTheProducerBack) {
  constexpr int kChunks = 128;
  const std::string big(512 * 1024, 'x');
  // 128 chunks of 512 KiB make 64 MiB, far more than socket buffers are expected to absorb. Only
  // the last chunk is marked complete.
  for (int i = 0; i < kChunks; ++i) script_->chunks.push_back(chunkOf(big, i + 1 == kChunks));
  Start();
  base::http::testing::TestClient client(port_, 30s);
  ASSERT_FALSE(client.Send("POST", "/api/v1/load-data", "{}"));
  ASSERT_TRUE(client.ReadHeader().has_value());
  // Without reading, the writer waits for the socket: only what the kernel buffers gets through.
  std::this_thread::sleep_for(1s);
  const int sent_while_stalled = script_->sent;
  // Fewer than 64 chunks, or 32 MiB, may have been taken while nobody reads; without back-pressure
  // the producer would have run through all 128.
  EXPECT_LT(sent_while_stalled, kChunks / 2);
  size_t bytes = 0;
  for (;;) {
    auto chunk = client.ReadChunk();
    ASSERT_TRUE(chunk.has_value());
    if (!*chunk) break;
    bytes += (*chunk)->size();
  }
  // The producer counts a chunk once the handler has taken it, and the last one may be written
  // out and read here before the producer's thread runs again: wait for its count, bounded.
  for (int i = 0; i < 250 && script_->sent < kChunks; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(script_->sent.load(), kChunks);
  // Strictly greater than 128 * 524288 = 67108864 bytes, because the JSON around each value adds
  // to the payload.
  EXPECT_GT(bytes, size_t(kChunks) * big.size());
}

std::string gunzip(const std::string& data) {
  z_stream stream{};
  // 15 is zlib's largest window and the added 16 makes it expect a gzip header and trailer instead
  // of the zlib format.
  inflateInit2(&stream, 15 + 16);
  // Room for 4194304 bytes, since everything is inflated in a single call; the string is cut to
  // the real length afterwards. Longer output would be truncated.
  std::string out(1 << 22, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  inflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

// Runs `command` with `input` on its standard input; the exit status and the output.
std::pair<int, std::string> run(const std::string& command, const std::string& input = "") {
  // Process id plus a random number keep the directories of parallel test processes and successive
  // calls apart.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("rv-api-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the command starts.
  std::ofstream(dir / "in") << input;
  // In a command joined with &&, the redirections apply to its last part only. Error output is
  // merged into the same file, so a failing tool's message ends up in the returned text.
  const std::string full = "cd " + dir.string() + " && " + command + " < in > out 2>&1";
  const int status = std::system(full.c_str());
  std::ifstream file(dir / "out");
  std::string output((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  // -1 stands for a command that did not exit normally, for example one ended by a signal.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// `command -v` is a shell builtin that exits with 0 when the program is found.
bool have(const std::string& program) { return run("command -v " + program).first == 0; }

TEST_F(RouterTest, RequestMetricsInBothFormats) {
  if (!have("promtool")) GTEST_SKIP() << "promtool (Debian prometheus) is not installed";
  Start();
  EXPECT_EQ(Do("GET", "/test/slow").status, 200);
  EXPECT_EQ(Do("GET", "/nowhere").status, 404);
  EXPECT_EQ(Do("PATCH", "/api/v1/info").status, 404);
  EXPECT_EQ(Do("MKCOL", "/api/v1/info").status, 404);
  EXPECT_EQ(
      Do("POST", "/api/module/v1/check-connection", R"({"connect_fields":[{"name":"h"}]})").status,
      200);

  auto text = Do("GET", "/metrics_v2");
  EXPECT_EQ(Header(text, "Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& t = text.body;
  EXPECT_THAT(t, HasSubstr("# HELP http_requests_total Tracks the number of HTTP requests.\n"));
  EXPECT_THAT(t, HasSubstr("# TYPE http_request_duration_seconds histogram\n"));
  // Buckets are cumulative. The 200 ms request is above 0.15 and so not counted there, but it is
  // counted in 0.225 and in each larger bound such as 0.50625. That leaves the request about 25 ms
  // of overhead before the 0.225 check fails.
  EXPECT_THAT(
      t,
      HasSubstr(
          R"(http_request_duration_seconds_bucket{code="200",method="get",path="/test/slow",service="ruzovezu-vod",le="0.15"} 0)"));
  EXPECT_THAT(
      t,
      HasSubstr(
          R"(http_request_duration_seconds_bucket{code="200",method="get",path="/test/slow",service="ruzovezu-vod",le="0.225"} 1)"));
  EXPECT_THAT(
      t,
      HasSubstr(
          R"(http_request_duration_seconds_bucket{code="200",method="get",path="/test/slow",service="ruzovezu-vod",le="0.50625"} 1)"));
  // Requests that match no route share an empty path label, so arbitrary URLs cannot create new
  // series.
  EXPECT_THAT(
      t, HasSubstr(
             R"(http_requests_total{code="404",method="get",path="",service="ruzovezu-vod"} 1)"));
  EXPECT_THAT(
      t, HasSubstr(
             R"(http_requests_total{code="404",method="patch",path="",service="ruzovezu-vod"} 1)"));
  // MKCOL is reported as "unknown", while PATCH, equally unrouted here, keeps its name.
  EXPECT_THAT(
      t,
      HasSubstr(
          R"(http_requests_total{code="404",method="unknown",path="",service="ruzovezu-vod"} 1)"));
  // The single check-connection answer wrote no body, and such a response enters the sum as -1,
  // not 0.
  EXPECT_THAT(
      t,
      HasSubstr(
          R"(http_response_size_bytes_sum{code="200",method="post",path="/api/module/v1/check-connection",service="ruzovezu-vod"} -1)"));
  EXPECT_THAT(t, HasSubstr("# TYPE http_request_size_bytes summary\n"));
  EXPECT_THAT(t, HasSubstr(R"(process_resident_memory_bytes{service="ruzovezu-vod"} )"));
  EXPECT_THAT(t, HasSubstr(R"(process_cpu_seconds_total{service="ruzovezu-vod"} )"));
  // Every series carries the service label.
  std::istringstream lines(t);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') {
      EXPECT_THAT(line, HasSubstr(R"(service="ruzovezu-vod")"));
    }
  }
  // Beyond the spot checks above, the tool parses the entire page.
  auto [status, report] = run("promtool check metrics", t);
  EXPECT_EQ(status, 0) << report;

  auto om = Do("GET", "/metrics_v2", "", "Accept: application/openmetrics-text; version=1.0.0\r\n");
  EXPECT_EQ(Header(om, "Content-Type"),
            "application/openmetrics-text; version=1.0.0; charset=utf-8");
  EXPECT_THAT(om.body, HasSubstr("# TYPE http_requests counter\n"));
  // OpenMetrics adds an exemplar to the sample. Its trace id is that of the server's run span, so
  // the requests belong to that trace.
  EXPECT_THAT(
      om.body,
      HasSubstr(
          R"(http_requests_total{code="200",method="get",path="/test/slow",service="ruzovezu-vod"} 1.0 # {traceID=")" +
          serving_->run_span().context().trace_id.Hex() + "\"}"));
  EXPECT_THAT(om.body, ::testing::EndsWith("# EOF\n"));
  // The strict OpenMetrics parser of promtool's importer wants timestamps on every sample.
  std::string stamped;
  std::istringstream om_lines(om.body);
  for (std::string line; std::getline(om_lines, line);) {
    if (!line.empty() && line[0] != '#') {
      // The timestamp belongs after the value and before an exemplar: `x 1.0 # {...}` becomes `x
      // 1.0 1700000000 # {...}`. At the end of the line it would be taken for part of the
      // exemplar.
      const size_t exemplar = line.find(" # {");
      line.insert(exemplar == std::string::npos ? line.size() : exemplar, " 1700000000");
    }
    stamped += line + "\n";
  }
  auto [om_status, om_report] =
      run("cp in metrics.om && promtool tsdb create-blocks-from openmetrics metrics.om blocks",
          stamped);
  EXPECT_EQ(om_status, 0) << om_report << "\n" << stamped;

  // Without an Accept header the classic text format is served, whose TYPE line keeps the _total
  // suffix that the OpenMetrics form drops.
  auto zipped = Do("GET", "/metrics_v2", "", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(Header(zipped, "Content-Encoding"), "gzip");
  EXPECT_THAT(gunzip(zipped.body), HasSubstr("# TYPE http_requests_total counter\n"));
}

TEST_F(RouterTest, DocumentationPage) {
  Start();
  auto doc = Do("GET", "/swagger/doc.json");
  EXPECT_EQ(doc.status, 200);
  EXPECT_THAT(doc.body, HasSubstr(R"("swagger": "2.0")"));
  EXPECT_THAT(doc.body, HasSubstr(R"("/api/module/v1/check-connection")"));
  EXPECT_THAT(doc.body, HasSubstr(R"("/metrics_v2")"));
  // The routes are called with is_local in other tests, but the parameter is kept out of the
  // document.
  EXPECT_THAT(doc.body, ::testing::Not(HasSubstr("is_local")));
  EXPECT_EQ(Do("GET", "/swagger/index.html").status, 200);
  EXPECT_EQ(Do("GET", "/swagger/swagger-ui-bundle.js").status, 200);
  EXPECT_EQ(Do("GET", "/swagger/nothing.js").status, 404);

  // A missing node fails the test, while a missing chromium only skips the rendering part below.
  if (have("node")) {
    auto [status, report] =
        run(std::string("NODE_PATH=") + RV_DOCS_NPM_DIR + "/node_modules node " +
                RV_DOCS_SOURCE_DIR + "/validate_swagger.cjs /dev/stdin",
            doc.body);
    EXPECT_EQ(status, 0) << report;
    EXPECT_THAT(report, HasSubstr("valid 2.0"));
  } else {
    ADD_FAILURE() << "node is needed to validate the document";
  }

  if (!have("chromium")) GTEST_SKIP() << "chromium is not installed";
  auto [status, dom] =
      run("chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
          "--disable-background-networking --disable-component-update --disable-sync "
          "--user-data-dir=$(mktemp -d) --virtual-time-budget=10000 --dump-dom "
          "http://127.0.0.1:" +
          std::to_string(port_) + "/swagger/index.html 2>/dev/null");
  EXPECT_EQ(status, 0);
  for (const std::string route : {"/api/health-check", "/api/v1/info", "/api/v1/load-data",
                                  "/api/module/v1/check-connection", "/metrics_v2"}) {
    // These routes appear in the dump only if the browser loaded the document and rendered it,
    // which the status checks above cannot show.
    EXPECT_THAT(dom, HasSubstr(route)) << "the rendered page lacks " << route;
  }
}

}  // namespace
}  // namespace api::http
