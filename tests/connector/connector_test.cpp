// The connector's operations as the platform calls them: HTTP requests over loopback to the
// service's router with the YDB use case behind it, against ydb-lite and the file storage fake.
// The process runs in New York's time zone, so that local times show in the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "api/http/handlers.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "api/http/testing/test_serving.h"
#include "base/http/testing/test_client.h"
#include "base/testing/matchers.h"
#include "base/trace/trace.h"
#include "internal/remote/discovery-client/discovery_client.h"
#include "internal/remote/storage-client/storage_client.h"
#include "internal/ruzovezu-vod/builder/dialect.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "tests/testing/ydb_lite_process.h"
#include "tools/fakes/platform_fakes.h"
#include "ydb/testing/fake_iam.h"
#include "ydb/testing/test_pki.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace json = boost::json;
namespace use_case = internal::ruzovezu_vod::plugin_use_case;
using base::testing::ErrorContains;
using base::testing::ErrorText;
using base::testing::IsOk;
using tests::testing::YdbLiteProcess;

// Before any local time is looked up.
const bool kNewYork = setenv("TZ", "America/New_York", 1) == 0;

std::unique_ptr<YdbLiteProcess> startLite(const std::vector<std::string>& args) {
  auto lite = YdbLiteProcess::Start(args);
  if (!lite) ADD_FAILURE() << lite.error();
  return lite ? std::move(*lite) : nullptr;
}

// The service's request path: router, handlers and a use case, served on a free loopback port.
class Service {
 public:
  explicit Service(std::unique_ptr<use_case::UseCase> use_case)
      : use_case_(std::move(use_case)), handlers_(*use_case_, logger_) {
    serving_.emplace(api::http::NewRouter(handlers_.deps()), logger_);
  }
  ~Service() { EXPECT_FALSE(serving_->Shutdown(10s)); }

  uint16_t port() const { return serving_->port(); }
  use_case::UseCase& use_case() { return *use_case_; }

  base::http::testing::TestResponse Post(const std::string& path, const json::value& body) {
    auto response =
        base::http::testing::TestClient(port(), 60s)
            .Do("POST", path, json::serialize(body), "Content-Type: application/json\r\n");
    EXPECT_THAT(response, IsOk()) << path;
    return response ? *response : base::http::testing::TestResponse{};
  }

 private:
  std::shared_ptr<zeduve::tools::Logger> logger_ = std::make_shared<zeduve::tools::NopLogger>();
  std::unique_ptr<use_case::UseCase> use_case_;
  api::http::Handlers handlers_;
  std::optional<api::http::testing::TestServing> serving_;
};

// The records of a load stream: JSON values written back to back.
std::vector<json::value> records(std::string_view stream) {
  std::vector<json::value> out;
  json::stream_parser parser;
  while (!stream.empty()) {
    json::error_code error;
    const size_t used = parser.write_some(stream.data(), stream.size(), error);
    if (error || !parser.done()) {
      ADD_FAILURE() << "not a JSON record: " << stream;
      break;
    }
    out.push_back(parser.release());
    parser.reset();
    stream.remove_prefix(used);
  }
  return out;
}

// Runs `yql` on `lite` as its root user; fails the test when it fails.
void execute(const YdbLiteProcess& lite, const std::string& yql) {
  auto driver = ydb::Driver::Open(base::Context::Background(), lite.address(),
                                  {ydb::WithStaticCredentials("root", "secret")});
  ASSERT_THAT(driver, IsOk());
  auto session = (*driver)->Query().CreateSession(base::Context::Background());
  ASSERT_THAT(session, IsOk());
  auto result = (*session)->Execute(base::Context::Background(), yql);
  ASSERT_THAT(result, IsOk());
  for (;;) {
    auto more = (*result)->NextResultSet();
    ASSERT_THAT(more, IsOk());
    if (!*more) break;
  }
}

// Rows per record, and whether each record is the complete one.
std::vector<std::pair<size_t, bool>> chunkSizes(const std::vector<json::value>& chunks) {
  std::vector<std::pair<size_t, bool>> out;
  for (const auto& chunk : chunks) {
    const auto& data = chunk.at("data");
    out.emplace_back(data.is_array() ? data.as_array().size() : 0, chunk.at("complete").as_bool());
  }
  return out;
}

// ydb-lite's demo dataset behind the service, the file storage fake for key files.
class ConnectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(kNewYork);
    internal::ruzovezu_vod::builder::RegisterDialect();
    // Two rows per result part: results of a few rows already arrive in several parts.
    lite_ = startLite({"--demo", "--user", "root:secret", "--rows-per-part", "2"}).release();
  }
  static void TearDownTestSuite() {
    delete lite_;
    lite_ = nullptr;
  }

  // The file storage client, found through the discovery fake.
  void SetUp() override {
    ASSERT_NE(lite_, nullptr);
    ASSERT_FALSE(fakes_.Start());
    config::Config cfg;
    config::SetDefaults(cfg);
    cfg.Discovery.Url = fakes_.DiscoveryURL();
    discovery_ = internal::remote::discovery_client::NewClient(http_.get(), cfg, logger_);
    storage_ = internal::remote::storage_client::NewClient(http_.get(), discovery_.get(), logger_);
  }

  // The service over `storage_settings` (key-file mode needs the token URL and the CA file).
  std::unique_ptr<Service> StartService(use_case::YdbSettings settings = {}) {
    return std::make_unique<Service>(
        use_case::NewUseCase(storage_.get(), std::move(settings), logger_));
  }
  // The connection service alone, as the use case holds it.
  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  std::unique_ptr<internal::ruzovezu_vod::plugin_service::Interface> pluginService() {
    return internal::ruzovezu_vod::plugin_service::NewPluginService(storage_.get(), {}, logger_);
  }
  static std::vector<zeduve::tools::types::FieldValue> FieldValues(const json::array& fields) {
    std::vector<zeduve::tools::types::FieldValue> values;
    for (const auto& field : fields) {
      values.push_back({std::string(field.at("name").as_string()),
                        std::string(field.at("value").as_string()),
                        {}});
    }
    return values;
  }

  static json::array ConnectFields(const YdbLiteProcess& lite, std::string password = "secret",
                                   std::string file = "") {
    return {{{"name", "host"}, {"value", "127.0.0.1"}},
            {{"name", "port"}, {"value", std::to_string(lite.port())}},
            {{"name", "database"}, {"value", "/local"}},
            {{"name", "login"}, {"value", "root"}},
            {{"name", "password"}, {"value", password}},
            {{"name", "file"}, {"value", file}}};
  }
  static json::object request(const YdbLiteProcess& lite, const std::string& sql) {
    return {{"connect_fields", ConnectFields(lite)},
            {"query_fields", json::array{{{"name", "sql"}, {"value", sql}}}}};
  }
  static json::object load(const YdbLiteProcess& lite, const std::string& sql, int64_t limit) {
    json::object body = request(lite, sql);
    body["limit"] = limit;
    return body;
  }

  static YdbLiteProcess* lite_;
  std::shared_ptr<zeduve::tools::testing::CapturingLogger> logger_ =
      std::make_shared<zeduve::tools::testing::CapturingLogger>();
  tests::testing::TempDir files_;
  ::tools::fakes::PlatformFakes fakes_{{.files_dir = files_.path()}};
  std::unique_ptr<zeduve::tools::remote::HTTPClientService> http_ =
      zeduve::tools::remote::NewHTTPClientService();
  std::unique_ptr<zeduve::tools::remote::discovery_client::Interface> discovery_;
  std::unique_ptr<zeduve::tools::remote::storage_client::Interface> storage_;
};

YdbLiteProcess* ConnectorTest::lite_ = nullptr;

TEST_F(ConnectorTest, ConnectionCheckAndDataSourceName) {
  auto service = StartService();
  EXPECT_EQ(
      service->Post("/api/module/v1/check-connection", {{"connect_fields", ConnectFields(*lite_)}})
          .status,
      200);

  // A wrong password is a failed connection, not an authorization answer.
  auto refused = service->Post("/api/module/v1/check-connection",
                               {{"connect_fields", ConnectFields(*lite_, "wrong")}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(json::parse(refused.body).at("message"), "connect failed");

  auto dsn = service->Post("/api/v1/get-dsn", {{"connect_fields", ConnectFields(*lite_)}});
  ASSERT_EQ(dsn.status, 200);
  EXPECT_EQ(
      json::parse(json::parse(dsn.body).at("DSN").as_string()),
      json::parse(fmt::format(
          R"({{"address":"grpc://127.0.0.1:{}/%2Flocal","username":"root","password":"secret"}})",
          lite_->port())));
}

TEST_F(ConnectorTest, ColumnsWithTheirTypesAndBaseTypes) {
  auto service = StartService();
  struct Case {
    std::string sql;
    std::string columns;
  } cases[] = {
      // The Json column is left out; the trailing semicolon must not reach the probe.
      {"SELECT * FROM `shop/customers`;",
       R"([{"Name":"id","Path":"id","Type":"Uint64","BaseType":1},)"
       R"({"Name":"name","Path":"name","Type":"Utf8","BaseType":0},)"
       R"({"Name":"email","Path":"email","Type":"Utf8","BaseType":0},)"
       R"({"Name":"country","Path":"country","Type":"Utf8","BaseType":0},)"
       R"({"Name":"vip","Path":"vip","Type":"Bool","BaseType":3},)"
       R"({"Name":"birth_date","Path":"birth_date","Type":"Date","BaseType":2},)"
       R"({"Name":"created_at","Path":"created_at","Type":"Timestamp","BaseType":2},)"
       R"({"Name":"external_id","Path":"external_id","Type":"Uuid","BaseType":0}])"},
      {"SELECT id, price, weight, rating, category, attributes, meta, score FROM "
       "`shop/products`",
       R"([{"Name":"id","Path":"id","Type":"Uint32","BaseType":1},)"
       R"({"Name":"price","Path":"price","Type":"Decimal","BaseType":1},)"
       R"({"Name":"weight","Path":"weight","Type":"Float","BaseType":1},)"
       R"({"Name":"rating","Path":"rating","Type":"Double","BaseType":1},)"
       R"({"Name":"category","Path":"category","Type":"String","BaseType":0},)"
       R"({"Name":"score","Path":"score","Type":"DyNumber","BaseType":1}])"},
      // NOT NULL and nullable columns of one type read alike; wide decimals lose their digits.
      {"SELECT id, customer_id, CAST(amount AS Decimal(35,10)) AS big, delivered_in FROM "
       "`shop/orders`",
       R"([{"Name":"id","Path":"id","Type":"Uint64","BaseType":1},)"
       R"({"Name":"customer_id","Path":"customer_id","Type":"Uint64","BaseType":1},)"
       R"({"Name":"big","Path":"big","Type":"Decimal","BaseType":1},)"
       R"({"Name":"delivered_in","Path":"delivered_in","Type":"Interval","BaseType":1}])"},
      {"SELECT local_day, local_ts, day32, at64, ts64, span64 FROM `shop/events`",
       R"([{"Name":"local_day","Path":"local_day","Type":"TzDate","BaseType":2},)"
       R"({"Name":"local_ts","Path":"local_ts","Type":"TzTimestamp","BaseType":2},)"
       R"({"Name":"day32","Path":"day32","Type":"Date32","BaseType":2},)"
       R"({"Name":"at64","Path":"at64","Type":"Datetime64","BaseType":2},)"
       R"({"Name":"ts64","Path":"ts64","Type":"Timestamp64","BaseType":2},)"
       R"({"Name":"span64","Path":"span64","Type":"Interval64","BaseType":1}])"},
      // Nothing left: the list is null.
      {"SELECT profile FROM `shop/customers`", "null"},
  };
  for (const auto& c : cases) {
    auto answer = service->Post("/api/v1/get-columns", request(*lite_, c.sql));
    ASSERT_EQ(answer.status, 200) << c.sql << ": " << answer.body;
    EXPECT_EQ(answer.body, R"({"columns":)" + c.columns + R"(,"progress_type":null})") << c.sql;
  }
  EXPECT_TRUE(logger_->Matching("withWrap failed").empty());
}

TEST_F(ConnectorTest, RejectedProbeFallsBackToTheQueryItself) {
  auto service = StartService();
  // Two statements cannot stand as a derived table, but run on their own.
  auto answer =
      service->Post("/api/v1/get-columns", request(*lite_, "SELECT 1 AS a; SELECT 'x' AS b"));
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(
      answer.body,
      R"({"columns":[{"Name":"a","Path":"a","Type":"Int32","BaseType":1}],"progress_type":null})");
  ASSERT_EQ(logger_->Matching("withWrap failed").size(), 1u);

  // A query that is wrong in itself fails with the fallback's error, after the probe's record.
  logger_->Clear();
  auto wrong = service->Post("/api/v1/get-columns", request(*lite_, "SELEC 1"));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(json::parse(wrong.body).at("message"),
            "module_use_case useCase getColumns Rows failed");
  const auto logged = logger_->Records();
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged.front().message,
              HasSubstr("plugin_use_case useCase GetColumns withWrap failed: [bad request] - Bad "
                        "request: module_use_case useCase getColumnsWithWrap QueryContext failed"));
  EXPECT_EQ(logged.front().level, zeduve::tools::Level::kError);
}

TEST_F(ConnectorTest, RowPreviewPagesAndCounts) {
  auto service = StartService();
  struct Case {
    std::string sql;
    int64_t limit;
    int64_t offset;
    std::string order_by;
    int sort_order;
    std::string answer;
  } cases[] = {
      {"SELECT id, status, note FROM `shop/orders`", 2, 1, "id", 2,
       R"({"rows":[{"id":103,"note":null,"status":"new"},)"
       R"({"id":102,"note":"refund","status":"cancelled"}],"total":5})"},
      // Any order but 2 is ascending; a qualified name is quoted part by part.
      {"SELECT id FROM `shop/orders`", 2, 0, "t.id", 0,
       R"({"rows":[{"id":100},{"id":101}],"total":5})"},
      // -1 is the largest unsigned number: every row, or none.
      {"SELECT id FROM `shop/orders`", -1, 3, "id", 1,
       R"({"rows":[{"id":103},{"id":104}],"total":5})"},
      {"SELECT id FROM `shop/orders`", 1, -1, "", 0, R"({"rows":null,"total":5})"},
      // An offset without a limit: YQL takes OFFSET only after LIMIT.
      {"SELECT id FROM `shop/orders`", 0, 3, "id", 1,
       R"({"rows":[{"id":103},{"id":104}],"total":5})"},
      {"SELECT id FROM `shop/orders` WHERE id > 1000", 10, 0, "", 0, R"({"rows":null,"total":0})"},
      // Uuid in upper case, the all-zero one empty, NULL null; the Json column left out.
      {"SELECT id, external_id, profile FROM `shop/customers` WHERE id >= 3", 0, 0, "id", 1,
       R"({"rows":[{"external_id":null,"id":3},)"
       R"({"external_id":"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF","id":4}],"total":2})"},
      {"SELECT Uuid('00000000-0000-0000-0000-000000000000') AS u, Uuid('00112233-4455-6677-"
       "8899-aabbccddeeff') AS v",
       0, 0, "", 0, R"({"rows":[{"u":"","v":"00112233-4455-6677-8899-AABBCCDDEEFF"}],"total":1})"},
      // Floats as they are, decimals as the nearest double, bytes as text.
      {"SELECT id, price, weight, category FROM `shop/products` WHERE id = 10", 0, 0, "", 0,
       R"({"rows":[{"category":"kitchen","id":10,"price":49.99,"weight":1.25}],"total":1})"},
  };
  for (const auto& c : cases) {
    json::object body = request(*lite_, c.sql);
    body["limit"] = c.limit;
    body["offset"] = c.offset;
    body["order_by"] = c.order_by;
    body["sort_order"] = c.sort_order;
    auto answer = service->Post("/api/v1/get-rows", body);
    EXPECT_EQ(answer.status, 200) << c.sql;
    EXPECT_EQ(answer.body, c.answer) << c.sql << " limit " << c.limit << " offset " << c.offset;
  }
  auto wrong = service->Post("/api/v1/get-rows", request(*lite_, "SELECT nothing FROM nowhere"));
  EXPECT_EQ(wrong.status, 500);
}

// A connection form with a port nobody listens on, or a host name that does not resolve, fails
// every call at once: the dial timeout is for attempts that get no answer.
TEST_F(ConnectorTest, UnreachableDatabasesFailAtOnce) {
  auto service = StartService();
  const uint16_t closed_port = tests::testing::FreePort();
  const std::pair<std::string, std::string> endpoints[] = {
      {"127.0.0.1", std::to_string(closed_port)}, {"no-such-host.invalid", "2136"}};
  const std::string query = "SELECT id FROM `shop/orders`";
  const json::value rules = json::parse(R"([{"table_name":["shop","orders"]}])");
  for (const auto& [host, port] : endpoints) {
    json::array fields = ConnectFields(*lite_);
    fields[0].as_object()["value"] = host;
    fields[1].as_object()["value"] = port;
    json::object body{{"connect_fields", fields},
                      {"query_fields", json::array{{{"name", "sql"}, {"value", query}}}},
                      {"rule_group", rules},
                      {"limit", 10}};
    for (const char* path :
         {"/api/module/v1/check-connection", "/api/v1/get-columns", "/api/v1/get-rows",
          "/api/v1/table-list", "/api/v1/aggregate", "/api/v1/load-data"}) {
      const auto started = std::chrono::steady_clock::now();
      auto answer = service->Post(path, body);
      const auto took = std::chrono::steady_clock::now() - started;
      EXPECT_LT(took, 2s) << host << " " << path;
      if (std::string_view(path) == "/api/v1/load-data") {
        EXPECT_EQ(answer.status, 200);
        const auto chunks = records(answer.body);
        ASSERT_EQ(chunks.size(), 1u) << answer.body;
        EXPECT_THAT(std::string(chunks[0].at("error").as_string()), HasSubstr("bad credentials"))
            << host;
      } else {
        EXPECT_GE(answer.status, 400) << host << " " << path << ": " << answer.body;
      }
    }
    // Why is in the log: refused, or no such host.
    EXPECT_FALSE(logger_->Matching("connect Open failed: ").empty());
  }
}

// A filter tree as deep as the platform may send is answered; a deeper request is refused with a
// clear error instead of taking the service down.
TEST_F(ConnectorTest, DeepFilterTreesAreAnsweredUpToTheNestingLimit) {
  auto service = StartService();
  const auto group = [](int depth) {
    std::string filter = R"({"name":"status","action":"EQ","value":"paid"})";
    for (int level = 1; level < depth; ++level) {
      filter = R"({"logical":"and","child":[)" + filter + "]}";
    }
    return R"([{"table_name":["shop","orders"],"column":[{"name":"id"}],)"
           R"("sort":[{"name":"id","direction":1}],"filter":[)" +
           filter + "]}]";
  };
  const auto post = [&](int depth) {
    return base::http::testing::TestClient(service->port(), 60s)
        .Do("POST", "/api/v1/aggregate",
            R"({"connect_fields":)" + json::serialize(ConnectFields(*lite_)) + R"(,"rule_group":)" +
                group(depth) + "}",
            "Content-Type: application/json\r\n");
  };
  auto deep = post(500);
  ASSERT_THAT(deep, IsOk());
  EXPECT_EQ(deep->status, 200) << deep->body.substr(0, 300);
  EXPECT_EQ(deep->body, R"({"rows":[{"id":100},{"id":101}]})");
  // Malformed JSON is answered 500; the log says why (see the JSON reader's tests).
  auto deeper = post(600);
  ASSERT_THAT(deeper, IsOk());
  EXPECT_EQ(deeper->status, 500);
}

// Connections are kept between requests with the same inputs, and only those: the pool's key is
// every input that made the driver.
TEST_F(ConnectorTest, OnlyRequestsWithIdenticalInputsShareAConnection) {
  auto service = pluginService();
  const auto reused = [&](const json::array& fields) {
    auto connection = service->Connect(base::Context::Background(), FieldValues(fields));
    if (!connection) return std::string("failed: ") + connection.error().Text();
    const bool kept = connection->lease.reused();
    EXPECT_FALSE(service->CloseConnect(*connection));
    return std::string(kept ? "reused" : "new");
  };
  const json::array fields = ConnectFields(*lite_);
  EXPECT_EQ(reused(fields), "new");
  EXPECT_EQ(reused(fields), "reused");
  struct Change {
    size_t field;
    std::string value;
  } changes[] = {{2, "/local/"}, {3, "admin"}, {4, "secret2"}, {4, "wrong"}};
  for (const auto& change : changes) {
    json::array other = fields;
    other[change.field].as_object()["value"] = change.value;
    EXPECT_NE(reused(other), "reused") << change.value;
  }
  // Surrounding white space is not part of a field's value.
  json::array padded = fields;
  padded[3].as_object()["value"] = " root ";
  EXPECT_EQ(reused(padded), "reused");
}

// A request that ends while its connection's ping is under way (its client went away) leaves the
// connection kept: nothing was wrong with it, and the next request finds it warm.
TEST_F(ConnectorTest, ARequestEndingDuringItsPingKeepsTheConnection) {
  auto slow = startLite({"--user", "root:secret", "--part-delay-ms", "500"});
  ASSERT_NE(slow, nullptr);
  auto service = pluginService();
  const auto fields = FieldValues(ConnectFields(*slow));
  auto warm = service->Connect(base::Context::Background(), fields);
  ASSERT_THAT(warm, IsOk());
  EXPECT_FALSE(service->CloseConnect(*warm));

  auto [ending, end] = base::WithTimeout(base::Context::Background(), 100ms);
  auto cut = service->Connect(ending, fields);
  ASSERT_FALSE(cut);
  EXPECT_THAT(cut, ErrorContains("connect failed"));

  auto again = service->Connect(base::Context::Background(), fields);
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->lease.reused());
  EXPECT_FALSE(service->CloseConnect(*again));
}

// A kept connection never answers for a server that changed: a password that stops working
// fails the next request, one that still works succeeds.
TEST_F(ConnectorTest, AServerRestartIsSeenByTheNextRequest) {
  const uint16_t port = tests::testing::FreePort();
  auto lite = YdbLiteProcess::Start({"--user", "root:secret"}, 60s, port);
  ASSERT_THAT(lite, IsOk());
  auto service = StartService();
  const json::object body{{"connect_fields", ConnectFields(**lite)}};
  EXPECT_EQ(service->Post("/api/module/v1/check-connection", body).status, 200);
  EXPECT_EQ(service->Post("/api/module/v1/check-connection", body).status, 200);

  struct Restart {
    std::string user;
    int status;
  } restarts[] = {{"root:secret", 200}, {"root:changed", 400}};
  for (const auto& restart : restarts) {
    lite->reset();
    auto again = YdbLiteProcess::Start({"--user", restart.user}, 60s, port);
    ASSERT_THAT(again, IsOk());
    auto answer = service->Post("/api/module/v1/check-connection", body);
    EXPECT_EQ(answer.status, restart.status) << restart.user << ": " << answer.body;
    if (restart.status == 400) {
      EXPECT_EQ(json::parse(answer.body).at("message"), "connect failed");
    }
    lite = std::move(again);
  }
}

// The service's stop closes every connection it keeps.
TEST_F(ConnectorTest, StoppingTheServiceClosesEveryKeptConnection) {
  const int64_t before = ydb::OpenConnections();
  {
    auto service = StartService();
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(
          service->Post("/api/v1/get-rows", request(*lite_, "SELECT id FROM `shop/orders`")).status,
          200);
    }
    EXPECT_GT(ydb::OpenConnections(), before) << "the connection is kept";
  }
  EXPECT_EQ(ydb::OpenConnections(), before);
}

// A kept connection keeps its sessions warm too: once every kind of request has run, running them
// all again opens no session on the server. A statement left unfinished (a count read without its
// end, a column probe closed early) would cost its session and the next request a new one.
TEST_F(ConnectorTest, KeptConnectionsKeepTheirSessions) {
  auto lite = startLite({"--demo", "--user", "root:secret", "--log-queries"});
  ASSERT_NE(lite, nullptr);
  auto service = StartService();
  const json::object connect{{"connect_fields", ConnectFields(*lite)}};
  json::object page = request(*lite, "SELECT id, status FROM `shop/orders`");
  page["limit"] = 2;
  page["order_by"] = "id";
  const json::object aggregate{{"connect_fields", ConnectFields(*lite)},
                               {"rule_group", json::parse(R"([{"table_name":["shop","orders"],
          "column":[{"name":"status","fun":"GROUP"},{"name":"id","as":"n","fun":"COUNT"}],
          "group":["status"]}])")}};
  const std::pair<std::string, json::object> requests[] = {
      {"/api/module/v1/check-connection", connect},
      {"/api/v1/get-columns", request(*lite, "SELECT id, status FROM `shop/orders`")},
      {"/api/v1/get-rows", page},
      {"/api/v1/aggregate", aggregate},
      {"/api/v1/count-aggregate", aggregate},
      {"/api/v1/table-list", connect},
  };
  const auto sessions_opened = [&] {
    const std::string log = lite->Stderr();
    size_t count = 0;
    for (size_t at = log.find("session opened"); at != std::string::npos;
         at = log.find("session opened", at + 1)) {
      ++count;
    }
    return count;
  };
  // ydb-lite's log reaches the test through a pipe: count once it has stopped growing.
  const auto settled_sessions_opened = [&] {
    size_t last = sessions_opened();
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(50ms);
      const size_t now = sessions_opened();
      if (now == last) break;
      last = now;
    }
    return last;
  };
  // Two rounds open what the requests need at once (a page and its total overlap on two
  // sessions, or not, as their timing falls); after them, nothing new.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [path, body] : requests) {
      ASSERT_EQ(service->Post(path, body).status, 200) << path;
    }
  }
  const size_t after_warm_rounds = settled_sessions_opened();
  EXPECT_GT(after_warm_rounds, 0U);
  for (const auto& [path, body] : requests) {
    ASSERT_EQ(service->Post(path, body).status, 200) << path;
    EXPECT_EQ(settled_sessions_opened(), after_warm_rounds) << path << " opened a session";
  }
}

// The page and its total are read at the same time; when both fail, the request fails with the
// page's error, whichever statement failed first.
TEST_F(ConnectorTest, ARowPreviewThatFailsNamesItsPage) {
  auto service = StartService();
  zeduve::tools::remote::plugin_client::GetRowsRequest request{
      .ConnectFields = FieldValues(ConnectFields(*lite_)),
      .QueryFields = {{"sql", "SELEKT id FROM `shop/orders`", {}}},
      .Limit = 2};
  for (int i = 0; i < 10; ++i) {
    auto rows = service->use_case().GetRows(base::Context::Background(), request);
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows,
                ErrorText(::testing::StartsWith("plugin_use_case useCase GetRows getRows failed: "
                                                "plugin_use_case useCase getRows Find failed: ")));
  }
}

// A page larger than the pieces its rows are written in arrives whole.
TEST_F(ConnectorTest, ALargePageArrivesWhole) {
  auto lite = startLite({"--user", "root:secret", "--generate", "big:20000"});
  ASSERT_NE(lite, nullptr);
  auto service = StartService();
  json::object body = load(*lite, "SELECT id, name, code, day FROM big", 0);
  body["order_by"] = "id";
  body["sort_order"] = 2;
  auto answer = service->Post("/api/v1/get-rows", body);
  ASSERT_EQ(answer.status, 200);
  EXPECT_GT(answer.body.size(), size_t{3} << 19);  // more than one piece of rows
  const json::value page = json::parse(answer.body);
  EXPECT_EQ(page.at("total"), 20000);
  const auto& rows = page.at("rows").as_array();
  ASSERT_EQ(rows.size(), 20000u);
  EXPECT_EQ(rows.front().at("id"), 20000);
  EXPECT_EQ(rows.back(), json::parse(R"({"code":"code1","day":"2022-01-08T19:00:00-05:00",)"
                                     R"("id":1,"name":"name-1"})"));
}

// A query copied from a console may end in a comment: wrapped as a derived table, it must not take
// the closing parenthesis with it.
TEST_F(ConnectorTest, QueriesEndingInALineCommentAnswerAsWithoutIt) {
  auto service = StartService();
  const std::string plain = "SELECT id, status FROM `shop/orders` WHERE id < 102";
  for (const std::string& commented : {plain + " -- recent orders", plain + "\n-- one\n--two;"}) {
    for (const char* path : {"/api/v1/get-columns", "/api/v1/get-rows", "/api/v1/load-data"}) {
      json::object with_comment = load(*lite_, commented, 0);
      json::object without = load(*lite_, plain, 0);
      with_comment["order_by"] = without["order_by"] = "id";
      auto answer = service->Post(path, with_comment);
      EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
      EXPECT_EQ(answer.body, service->Post(path, without).body) << path << " " << commented;
    }
  }
  // The probe itself worked: the query was not run a second time to learn its columns.
  EXPECT_TRUE(logger_->Matching("withWrap failed").empty());
}

// The platform previews a query and later loads it: both show the same text for a value.
TEST_F(ConnectorTest, PreviewAndLoadWriteZonedTimestampsAlike) {
  auto service = StartService();
  const std::string sql =
      "SELECT id, local_day, local_time, local_ts FROM `shop/events` WHERE id = 1";
  const json::value page =
      json::parse(service->Post("/api/v1/get-rows", load(*lite_, sql, 0)).body);
  const auto loaded = records(service->Post("/api/v1/load-data", load(*lite_, sql, 0)).body);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(page.at("rows").at(0), loaded[0].at("data").at(0));
  EXPECT_EQ(page.at("rows").at(0).at("local_ts"), "2024-01-02T04:04:05.123456+01:00");
}

TEST_F(ConnectorTest, LoadChunksByTheLimitAcrossResultSets) {
  auto service = StartService();
  using Sizes = std::vector<std::pair<size_t, bool>>;
  struct Case {
    std::string sql;
    int64_t limit;
    Sizes sizes;
  } cases[] = {
      {"SELECT id FROM `shop/orders`", 2, {{2, false}, {2, false}, {1, true}}},
      {"SELECT id FROM `shop/orders` WHERE id < 104", 2, {{2, false}, {2, false}, {0, true}}},
      {"SELECT id FROM `shop/orders`", 0, {{5, true}}},
      {"SELECT id FROM `shop/orders` WHERE id > 1000", 2, {{0, true}}},
      // The batch goes on from one result set to the next.
      {"SELECT id FROM `shop/orders`; SELECT id FROM `shop/products`",
       3,
       {{3, false}, {3, false}, {2, true}}},
  };
  for (const auto& c : cases) {
    auto answer = service->Post("/api/v1/load-data", load(*lite_, c.sql, c.limit));
    ASSERT_EQ(answer.status, 200) << c.sql;
    const auto chunks = records(answer.body);
    EXPECT_EQ(chunkSizes(chunks), c.sizes) << c.sql << " limit " << c.limit << "\n" << answer.body;
  }
  auto several =
      records(service
                  ->Post("/api/v1/load-data", load(*lite_,
                                                   "SELECT id FROM `shop/orders`; SELECT id FROM "
                                                   "`shop/products`",
                                                   0))
                  .body);
  ASSERT_EQ(several.size(), 1u);
  // Loads that end well end quietly: the driver closes without a failure after the request.
  EXPECT_TRUE(logger_->Matching("LoadData read failed").empty());
  EXPECT_EQ(json::serialize(several[0]),
            R"({"data":[{"id":100},{"id":101},{"id":102},{"id":103},{"id":104},{"id":10},)"
            R"({"id":11},{"id":12}],"progress":0,"total":0,"complete":true,"error":""})");
  // Records that span result parts of two rows are written as they are read, byte for byte as a
  // record written whole.
  EXPECT_EQ(
      service
          ->Post("/api/v1/load-data",
                 load(*lite_, "SELECT id FROM `shop/orders`; SELECT id FROM `shop/products`", 3))
          .body,
      R"({"data":[{"id":100},{"id":101},{"id":102}],"progress":0,"total":0,"complete":false,)"
      R"("error":""}{"data":[{"id":103},{"id":104},{"id":10}],"progress":0,"total":0,)"
      R"("complete":false,"error":""}{"data":[{"id":11},{"id":12}],"progress":0,"total":0,)"
      R"("complete":true,"error":""})");
}

TEST_F(ConnectorTest, LoadWritesEveryTypeWithItsNullRule) {
  auto service = StartService();
  struct Case {
    std::string sql;
    std::string data;
  } cases[] = {
      // Dates and times in local time (New York), NULLs as the zero value of their kind, the
      // Json column left out, keys in byte order.
      {"SELECT * FROM `shop/customers` ORDER BY id",
       R"([{"birth_date":"1990-04-11T20:00:00-04:00","country":"DE",)"
       R"("created_at":"2023-01-05T05:00:00-05:00","email":"alice@example.com",)"
       R"("external_id":"00112233-4455-6677-8899-aabbccddeeff","id":1,"name":"Alice","vip":true},)"
       R"({"birth_date":"1985-11-29T19:00:00-05:00","country":"FR",)"
       R"("created_at":"2023-02-11T03:30:00.25-05:00","email":"",)"
       R"("external_id":"123e4567-e89b-12d3-a456-426614174000","id":2,"name":"Bob","vip":false},)"
       R"({"birth_date":"0001-01-01T00:00:00Z","country":"",)"
       R"("created_at":"2023-03-20T12:45:10.000001-04:00","email":"chen@example.com",)"
       R"("external_id":"00000000-0000-0000-0000-000000000000","id":3,"name":"Chen","vip":false},)"
       R"({"birth_date":"2000-12-31T19:00:00-05:00","country":"DE",)"
       R"("created_at":"0001-01-01T00:00:00Z","email":"dana@example.com",)"
       R"("external_id":"ffffffff-ffff-ffff-ffff-ffffffffffff","id":4,"name":"Dana","vip":true}])"},
      // Decimal NULL is null; Float is read as a 64-bit number; bytes as text.
      {"SELECT * FROM `shop/products` ORDER BY id",
       R"([{"category":"kitchen","id":10,"price":49.99,"rating":4.5,"score":"1.5","stock":120,)"
       R"("title":"Kettle","weight":1.25},)"
       R"({"category":"home","id":11,"price":19.5,"rating":3.9,"score":"20","stock":0,)"
       R"("title":"Lamp","weight":0.800000011920929},)"
       R"({"category":"","id":12,"price":null,"rating":0,"score":"","stock":-3,)"
       R"("title":"Chair","weight":0}])"},
      {"SELECT id, quantity, discount, ordered_at, delivered_in, priority, channel FROM "
       "`shop/orders` WHERE id IN (100, 104) ORDER BY id",
       R"([{"channel":443,"delivered_in":183600000000,"discount":5,"id":100,)"
       R"("ordered_at":"2024-01-01T22:04:05-05:00","priority":1,"quantity":2},)"
       R"({"channel":0,"delivered_in":0,"discount":0,"id":104,)"
       R"("ordered_at":"0001-01-01T00:00:00Z","priority":0,"quantity":0}])"},
      // Zoned types as text, the zoned timestamp in its own zone, the wide types far from 1970.
      {"SELECT * FROM `shop/events` ORDER BY id",
       R"([{"at64":"1950-05-31T20:00:00-04:00","day32":"1899-12-31T19:00:00-05:00","id":1,)"
       R"("kind":"created","local_day":"2024-01-02,Europe/Berlin",)"
       R"("local_time":"2024-01-02T04:04:05,Europe/Berlin",)"
       R"("local_ts":"2024-01-02T04:04:05.123456+01:00","order_id":100,)"
       R"("span64":-86400000000,"ts64":"2199-12-31T19:00:00.000001-05:00"},)"
       R"({"at64":"0001-01-01T00:00:00Z","day32":"0001-01-01T00:00:00Z","id":2,)"
       R"("kind":"shipped","local_day":"","local_time":"","local_ts":"0001-01-01T00:00:00Z",)"
       R"("order_id":101,"span64":0,"ts64":"0001-01-01T00:00:00Z"}])"},
  };
  for (const auto& c : cases) {
    auto answer = service->Post("/api/v1/load-data", load(*lite_, c.sql, 0));
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body,
              R"({"data":)" + c.data + R"(,"progress":0,"total":0,"complete":true,"error":""})")
        << c.sql;
  }
}

TEST_F(ConnectorTest, LoadErrorsAreOneRecord) {
  auto service = StartService();
  struct Case {
    std::string sql;
    int64_t limit;
    std::string error;
  } cases[] = {
      {"SELECT id FROM `shop/orders`", -1,
       "limit -1 is negative: ask for 0 (all rows in one chunk) or more rows per chunk"},
      {"SELECT id FROM `shop/nowhere`", 10, "module_use_case useCase getColumns Rows failed"},
  };
  for (const auto& c : cases) {
    auto chunks = records(service->Post("/api/v1/load-data", load(*lite_, c.sql, c.limit)).body);
    ASSERT_EQ(chunks.size(), 1u) << c.sql;
    EXPECT_THAT(std::string(chunks[0].at("error").as_string()), HasSubstr(c.error)) << c.sql;
    EXPECT_TRUE(chunks[0].at("data").is_null());
  }
}

TEST_F(ConnectorTest, TableListDescribesEveryTable) {
  auto service = StartService();
  const json::value expected = json::parse(R"({"rows":[
    {"name":"customers","scheme":"shop","columns":[{"name":"id","type":"Uint64"},
      {"name":"name","type":"Utf8"},{"name":"email","type":"Optional<Utf8>"},
      {"name":"country","type":"Optional<Utf8>"},{"name":"vip","type":"Optional<Bool>"},
      {"name":"birth_date","type":"Optional<Date>"},{"name":"created_at","type":"Optional<Timestamp>"},
      {"name":"profile","type":"Optional<Json>"},{"name":"external_id","type":"Optional<Uuid>"}]}],
    "total":4})");
  for (auto [offset, limit] : {std::pair{0, 0}, std::pair{5, 1}}) {
    auto answer = service->Post(
        "/api/v1/table-list",
        {{"connect_fields", ConnectFields(*lite_)}, {"offset", offset}, {"limit", limit}});
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json::value list = json::parse(answer.body);
    EXPECT_EQ(list.at("total"), 4);
    const auto& rows = list.at("rows").as_array();
    std::vector<std::string> names;
    for (const auto& row : rows) names.emplace_back(row.at("name").as_string());
    EXPECT_THAT(names, ElementsAre("customers", "events", "orders", "products"));
    EXPECT_EQ(rows.at(0), expected.at("rows").at(0));
  }
}

TEST_F(ConnectorTest, TableListOfFoldersAndOfAnEmptyDatabase) {
  // The table "gone" is listed but cannot be described, as if dropped in between.
  auto lite = startLite({"--user", "root:secret", "--fail-describe", "gone"});
  ASSERT_NE(lite, nullptr);
  auto service = StartService();
  const json::object body{{"connect_fields", ConnectFields(*lite)}};
  EXPECT_EQ(service->Post("/api/v1/table-list", body).body, R"({"rows":[],"total":0})");

  execute(*lite,
          "CREATE TABLE `sales/2024/orders` (id Int32 NOT NULL, PRIMARY KEY (id)); "
          "CREATE TABLE `top` (id Int32 NOT NULL, v Int32, PRIMARY KEY (id)); "
          "CREATE TABLE `gone` (id Int32 NOT NULL, PRIMARY KEY (id));");
  auto answer = json::parse(service->Post("/api/v1/table-list", body).body);
  EXPECT_EQ(answer, json::parse(R"({"rows":[
      {"name":"orders","scheme":"sales/2024","columns":[{"name":"id","type":"Int32"}]},
      {"name":"top","scheme":"","columns":[{"name":"id","type":"Int32"},
                                          {"name":"v","type":"Optional<Int32>"}]}],
      "total":3})"));
}

TEST_F(ConnectorTest, AggregatesAreComputedByTheDatabase) {
  auto service = StartService();
  // Orders with their customers joined, paid ones only, per region and country, largest first.
  const json::value rule_group = json::parse(R"([
    {"table_name":["shop","orders"],
     "column":[{"name":"region","fun":"GROUP"},{"name":"amount","as":"total","fun":"SUM"},
               {"name":"quantity","as":"n","fun":"COUNT"}],
     "group":["region"],
     "filter":[{"name":"status","action":"EQ","value":"paid"}],
     "sort":[{"name":"amount","direction":2}],
     "limit":10},
    {"table_name":["shop","customers"],"foreign_key":"id","join_table":["shop","orders"],
     "join_column":"customer_id","join_type":"LEFT",
     "column":[{"name":"country","fun":"GROUP"}],"group":["country"]}])");
  const json::object body{{"connect_fields", ConnectFields(*lite_)}, {"rule_group", rule_group}};
  auto rows = service->Post("/api/v1/aggregate", body);
  ASSERT_EQ(rows.status, 200) << rows.body;
  EXPECT_EQ(json::parse(rows.body), json::parse(R"({"rows":[
      {"country":"DE","n":1,"region":"north","total":99.98},
      {"country":"DE","n":1,"region":"south","total":19.5}]})"));
  auto count = service->Post("/api/v1/count-aggregate", body);
  ASSERT_EQ(count.status, 200) << count.body;
  EXPECT_EQ(count.body, R"({"total":2})");

  // An offset without a limit, and a group without rows, which is null as in the row preview.
  const auto ids = [&](const std::string& extra) {
    const json::value group =
        json::parse(R"([{"table_name":["shop","orders"],"column":[{"name":"id"}],)"
                    R"("sort":[{"name":"id","direction":1}])" +
                    extra + "}]");
    return service
        ->Post("/api/v1/aggregate",
               {{"connect_fields", ConnectFields(*lite_)}, {"rule_group", group}})
        .body;
  };
  EXPECT_EQ(ids(R"(,"limit":0,"offset":3)"), R"({"rows":[{"id":103},{"id":104}]})");
  EXPECT_EQ(ids(R"(,"filter":[{"name":"status","action":"EQ","value":"lost"}])"),
            R"({"rows":null})");

  // A group that cannot be rendered is refused before a connection is made for the aggregate,
  // after one for the count; a wrong password shows which came first.
  const json::object unrenderable{{"connect_fields", ConnectFields(*lite_, "wrong")},
                                  {"rule_group", json::parse(R"([{"table_name":[]}])")}};
  auto refused = service->Post("/api/v1/aggregate", unrenderable);
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(std::string(json::parse(refused.body).at("message").as_string()), HasSubstr("empty"));
  auto counted = service->Post("/api/v1/count-aggregate", unrenderable);
  EXPECT_EQ(counted.status, 400);
  EXPECT_EQ(json::parse(counted.body).at("message"), "connect failed");
}

// Values are written as YQL literals: quotes and backslashes inside them are escaped so that YDB
// reads the value itself, and a flag compares NULL-safe.
TEST_F(ConnectorTest, FilterValuesWithQuotesAndBackslashesFindTheirRows) {
  auto lite = startLite({"--user", "root:secret"});
  ASSERT_NE(lite, nullptr);
  execute(*lite,
          R"(CREATE TABLE `people` (id Int32 NOT NULL, name Utf8, vip Bool, PRIMARY KEY (id));
    UPSERT INTO `people` (id, name, vip) VALUES (1, 'O\'Brien', true), (2, 'back\\slash', false),
      (3, "say \"hi\"", NULL), (4, 'it\'s 100%', true);)");
  auto service = StartService();
  struct Case {
    std::string filter;
    std::string ids;
  } cases[] = {
      {R"({"name":"name","action":"EQ","value":"O'Brien"})", "[1]"},
      {R"({"name":"name","action":"NEQ","value":"O'Brien"})", "[2,3,4]"},
      {R"({"name":"name","action":"LIKE","value":"'"})", "[1,4]"},
      {R"({"name":"name","action":"EQ","value":"back\\slash"})", "[2]"},
      {R"({"name":"name","action":"IN","value":["say \"hi\"","it's 100%"]})", "[3,4]"},
      {R"({"name":"vip","action":"EQ","value":true})", "[1,4]"},
      {R"({"name":"vip","action":"NEQ","value":true})", "[2,3]"},
  };
  for (const auto& c : cases) {
    const json::value group = json::parse(
        R"([{"table_name":["people"],"column":[{"name":"id"}],"sort":[{"name":"id","direction":1}],)"
        R"("filter":[)" +
        c.filter + "]}]");
    auto answer = service->Post("/api/v1/aggregate",
                                {{"connect_fields", ConnectFields(*lite)}, {"rule_group", group}});
    ASSERT_EQ(answer.status, 200) << c.filter << ": " << answer.body;
    const json::value rows = json::parse(answer.body).at("rows");
    ASSERT_TRUE(rows.is_array()) << c.filter << ": " << answer.body;
    json::array ids;
    for (const auto& row : rows.as_array()) ids.push_back(row.at("id"));
    EXPECT_EQ(json::serialize(ids), c.ids) << c.filter;
  }
}

// The cloud kind: a service-account key served by the file storage, a token from the IAM, TLS
// trusted through ydb.ca_file.
TEST_F(ConnectorTest, KeyFileConnectionsLeaveNoKeyBehind) {
  auto ca = ydb::testing::MakeTestCa();
  auto key = ydb::testing::GenerateRsaKey();
  ydb::testing::FakeIam iam("key-1", "sa-1", key.public_pem, "iam-token-for-sa-1");
  tests::testing::TempDir tls;
  auto lite = startLite({"--demo", "--token", "iam-token-for-sa-1", "--tls-cert",
                         tls.Write("server.pem", ca.server_cert_pem), "--tls-key",
                         tls.Write("server.key", ca.server_key_pem)});
  ASSERT_NE(lite, nullptr);
  files_.Write("sa-key.json", ydb::testing::KeyFileJson("key-1", "sa-1", key));
  auto service =
      StartService({.iam_endpoint = iam.url(), .ca_file = tls.Write("ca.pem", ca.ca_pem)});

  const auto key_folders = [] {
    size_t count = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
      if (entry.path().filename().string().starts_with("ydb-credentials")) ++count;
    }
    return count;
  };
  const size_t folders_before = key_folders();
  const auto fetches = [&] {
    size_t count = 0;
    for (const auto& request : fakes_.Requests()) {
      if (request.service == "storage" && request.method == "GET") ++count;
    }
    return count;
  };
  const json::array fields = ConnectFields(*lite, "", "sa-key.json");
  EXPECT_EQ(service->Post("/api/module/v1/check-connection", {{"connect_fields", fields}}).status,
            200);
  json::object rows{
      {"connect_fields", fields},
      {"query_fields", json::array{{{"name", "sql"}, {"value", "SELECT id FROM `shop/orders`"}}}},
      {"limit", 1}};
  EXPECT_EQ(service->Post("/api/v1/get-rows", rows).body, R"({"rows":[{"id":100}],"total":5})");
  rows["limit"] = 0;
  EXPECT_EQ(chunkSizes(records(service->Post("/api/v1/load-data", rows).body)),
            (std::vector<std::pair<size_t, bool>>{{5, true}}));
  EXPECT_EQ(key_folders(), folders_before);
  // Connections are kept, yet the key is fetched for each of them: its content is what a kept
  // one is found by (the check, the page, the load's driver and its column probe).
  EXPECT_EQ(service->Post("/api/module/v1/check-connection", {{"connect_fields", fields}}).status,
            200);
  EXPECT_EQ(fetches(), 5u);

  auto dsn =
      json::parse(json::parse(service->Post("/api/v1/get-dsn", {{"connect_fields", fields}}).body)
                      .at("DSN")
                      .as_string());
  EXPECT_EQ(dsn.at("address").as_string(),
            fmt::format("grpcs://127.0.0.1:{}/%2Flocal", lite->port()));
  EXPECT_TRUE(dsn.as_object().contains("file"));

  // A key file the storage does not have fails the check with the storage's answer.
  auto missing = service->Post("/api/module/v1/check-connection",
                               {{"connect_fields", ConnectFields(*lite, "", "other.json")}});
  EXPECT_NE(missing.status, 200);
  EXPECT_EQ(key_folders(), folders_before);
}

// Rows reach the client as each result part has been read. A failure after rows went out is not
// retried (a repeat would send them again): a record that holds rows is closed with them, says
// what went wrong and is not complete; with no record open, the error is a record of its own.
TEST_F(ConnectorTest, ReadFailuresAfterRowsWentOutEndTheLoadWithAValidRecord) {
  struct Case {
    std::vector<std::string> faults;
    int64_t limit;
    // Each record: its data, and its error (empty when it has none).
    std::vector<std::pair<std::string, std::string>> records;
  } cases[] = {
      {{"--fail-part", "2"},
       2,
       {{R"([{"id":100},{"id":101}])", ""}, {"null", "injected failure of result part 2"}}},
      {{"--drop-after-parts", "1"},
       2,
       {{R"([{"id":100},{"id":101}])", ""}, {"null", "UNAVAILABLE"}}},
      // The record was open: it is closed with the rows of the parts before the failure.
      {{"--fail-part", "2"},
       10,
       {{R"([{"id":100},{"id":101}])", "injected failure of result part 2"}}},
      {{"--fail-part", "3"},
       0,
       {{R"([{"id":100},{"id":101},{"id":102},{"id":103}])", "injected failure of result part 3"}}},
      {{"--fail-part", "3"},
       3,
       {{R"([{"id":100},{"id":101},{"id":102}])", ""},
        {R"([{"id":103}])", "injected failure of result part 3"}}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--demo", "--user", "root:secret", "--rows-per-part", "2"};
    args.insert(args.end(), c.faults.begin(), c.faults.end());
    auto lite = startLite(args);
    ASSERT_NE(lite, nullptr);
    auto service = StartService();
    auto chunks = records(
        service->Post("/api/v1/load-data", load(*lite, "SELECT id FROM `shop/orders`", c.limit))
            .body);
    ASSERT_EQ(chunks.size(), c.records.size()) << c.faults[0] << " limit " << c.limit;
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(json::serialize(chunks[i].at("data")), c.records[i].first) << c.faults[0];
      EXPECT_EQ(chunks[i].at("complete"), false);
      EXPECT_THAT(std::string(chunks[i].at("error").as_string()), HasSubstr(c.records[i].second));
      EXPECT_EQ(chunks[i].at("error").as_string().empty(), c.records[i].second.empty());
    }
  }
}

TEST_F(ConnectorTest, ReadFailuresBeforeAnyRowWentOutAreRetried) {
  // The query with the load's rows is the third the service runs (the connection's ping and the
  // column probe come first): only its first run fails, in its first part.
  auto lite = startLite({"--demo", "--user", "root:secret", "--rows-per-part", "2", "--fail-part",
                         "1", "--fail-skip-queries", "2", "--fail-queries", "1"});
  ASSERT_NE(lite, nullptr);
  auto service = StartService();
  auto chunks = records(
      service->Post("/api/v1/load-data", load(*lite, "SELECT id FROM `shop/orders`", 10)).body);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(json::serialize(chunks[0].at("data")),
            R"([{"id":100},{"id":101},{"id":102},{"id":103},{"id":104}])");
}

// Also in the middle of a record: with a limit of 0 the whole result is one record, whose rows go
// out part by part.
TEST_F(ConnectorTest, ALoadEndsWhenItsClientGoesMidRecord) {
  // A slow server: a hundred parts a tenth of a second apart.
  auto lite = startLite({"--user", "root:secret", "--generate", "big:100000", "--part-delay-ms",
                         "100", "--log-queries"});
  ASSERT_NE(lite, nullptr);
  auto service = StartService();
  base::http::testing::TestClient client(service->port(), 60s);
  ASSERT_FALSE(client.Send("POST", "/api/v1/load-data",
                           json::serialize(load(*lite, "SELECT * FROM big", 0)),
                           "Content-Type: application/json\r\n"));
  auto header = client.ReadHeader();
  ASSERT_THAT(header, IsOk());
  auto first = client.ReadChunk();
  ASSERT_TRUE(first && *first) << "no first chunk";
  EXPECT_TRUE((*first)->starts_with(R"({"data":[{"amount":0.5,)")) << (*first)->substr(0, 100);
  EXPECT_EQ(service->use_case().ActiveProducers(), 1u);
  client.Close();
  // The producer gives up its wait, closes the stream and ends.
  for (int i = 0; i < 100 && service->use_case().ActiveProducers() > 0; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(service->use_case().ActiveProducers(), 0u);
  // The server saw the read cancelled, not read to its end.
  for (int i = 0; i < 40 && lite->Stderr().find("cancelled by the client") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_THAT(lite->Stderr(), HasSubstr("query ended: cancelled by the client"));
}

}  // namespace
}  // namespace tests
