// The platform's calls, one after another as its back end makes them, against ydb-lite's demo
// database: the descriptor, the connection check, a query's columns, a preview page, the whole
// load stream, and an aggregate with its count. Both connection kinds: a static user over plain
// gRPC, and a service-account key file, kept in the file storage, over TLS with tokens from an
// IAM endpoint. And what none of the service's outputs may carry: the password, the key, the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"
#include "tests/e2e/stack.h"
#include "ydb/testing/fake_iam.h"
#include "ydb/testing/test_pki.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
namespace broker = zeduve::tools::rabbitmq::testing;
using base::testing::IsOk;

// Recognisable wherever they might leak to.
constexpr char kPassword[] = "pw-Zq8xV-4kTn-an-pass";
constexpr char kIamToken[] = "iam-T0k3n-Rr71-e2e";

enum class Kind { kStaticUser, kKeyFile };

std::string kindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::kStaticUser ? "StaticUser" : "KeyFile";
}

std::vector<std::string> names(const json::array& columns) {
  std::vector<std::string> out;
  for (const auto& column : columns) out.emplace_back(column.at("Name").as_string());
  return out;
}

class PlatformFlowTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    const auto ca = ydb::testing::MakeTestCa();
    const auto key = ydb::testing::GenerateRsaKey();
    iam_ = std::make_unique<ydb::testing::FakeIam>("e2e-key", "e2e-account", key.public_pem,
                                                   kIamToken);
    // The PEM's body, without its armour lines: what a leak of the key would show.
    key_body_ = key.private_pem.substr(key.private_pem.find('\n') + 1, 64);
    // The key file lives in the file storage, where the platform keeps what users upload.
    storage_dir_ = dir_.path() + "/storage";
    std::filesystem::create_directories(storage_dir_);
    std::ofstream(storage_dir_ + "/sa-key.json")
        << ydb::testing::KeyFileJson("e2e-key", "e2e-account", key);

    std::vector<std::string> args{"--demo"};
    if (GetParam() == Kind::kStaticUser) {
      args.insert(
          args.end(),
          {"--config", dir_.Write("lite.yaml", fmt::format("users:\n  analyst: {}\n", kPassword))});
    } else {
      args.insert(args.end(),
                  {"--config", dir_.Write("lite.yaml", fmt::format("tokens: [{}]\n", kIamToken)),
                   "--tls-cert", dir_.Write("server.pem", ca.server_cert_pem), "--tls-key",
                   dir_.Write("server.key", ca.server_key_pem)});
    }
    auto ydb = tests::testing::YdbLiteProcess::Start(args);
    ASSERT_THAT(ydb, IsOk());
    ydb_ = std::move(*ydb);

    fakes_ = std::make_unique<tools::fakes::PlatformFakes>(
        tools::fakes::PlatformFakes::Options{.files_dir = storage_dir_});
    ASSERT_FALSE(fakes_->Start());
    auto settings = PlatformSettings(*fakes_);
    settings["KORVANE_PLUGIN_YDB_YDB_IAM_ENDPOINT"] = iam_->url();
    settings["KORVANE_PLUGIN_YDB_YDB_CA_FILE"] = dir_.Write("ca.pem", ca.ca_pem);
    settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_VHOST"] = vhost_.name();
    // The service's temporary folders (key files on their way to the driver) go here.
    tmp_dir_ = dir_.path() + "/tmp";
    std::filesystem::create_directories(tmp_dir_);
    settings["TMPDIR"] = tmp_dir_;
    consumer_ = std::make_unique<broker::TestConsumer>("logstash", "logstash.ruzovezu-vod.system",
                                                       vhost_.Broker());
    service_ = std::make_unique<Service>(settings);
    service_->Start();
    // Key files are found through discovery, which knows the file storage.
    ASSERT_TRUE(service_->WaitForOutput("plugin-service registry success", 30s));
  }

  std::string ConnectFields() const {
    std::string fields =
        fmt::format(R"([{{"name":"host","value":"127.0.0.1"}},{{"name":"port","value":"{}"}},)"
                    R"({{"name":"database","value":"/local"}},)",
                    ydb_->port());
    if (GetParam() == Kind::kStaticUser) {
      return fields +
             fmt::format(
                 R"({{"name":"login","value":"analyst"}},{{"name":"password","value":"{}"}}])",
                 kPassword);
    }
    return fields + R"({"name":"file","value":"sa-key.json"}])";
  }
  std::string QueryFields(const std::string& sql) const {
    return fmt::format(R"([{{"name":"sql","value":"{}"}}])", sql);
  }
  // POSTs `body` to `path`; expects `status` and returns the answer's body.
  std::string post(const std::string& path, const std::string& body, int status = 200) {
    auto answer = service_->Do("POST", path, body);
    EXPECT_THAT(answer, IsOk());
    if (!answer) return {};
    EXPECT_EQ(answer->status, status) << path << ": " << answer->body;
    // get-dsn's answer carries the connection's parameters on purpose.
    if (path != "/api/v1/get-dsn") answers_ += answer->body + "\n";
    return answer->body;
  }

  tests::testing::TempDir dir_;
  ScratchVhost vhost_;
  std::unique_ptr<broker::TestConsumer> consumer_;
  std::string tmp_dir_;
  std::string key_body_;
  std::string answers_;  // every answer's body so far but get-dsn's
  std::string storage_dir_;
  std::unique_ptr<ydb::testing::FakeIam> iam_;
  std::unique_ptr<tests::testing::YdbLiteProcess> ydb_;
  std::unique_ptr<tools::fakes::PlatformFakes> fakes_;
  std::unique_ptr<Service> service_;
};

TEST_P(PlatformFlowTest, TheBackEndsCallsAgainstTheDemoDatabase) {
  auto info = service_->Do("GET", "/api/v1/info");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200);
  EXPECT_TRUE(json::parse(info->body).is_object());

  EXPECT_EQ(post("/api/module/v1/check-connection",
                 fmt::format(R"({{"connect_fields":{}}})", ConnectFields())),
            "");

  const std::string sql = "SELECT id, name, vip, birth_date, profile FROM `shop/customers`";
  const auto columns = json::parse(
      post("/api/v1/get-columns", fmt::format(R"({{"connect_fields":{},"query_fields":{}}})",
                                              ConnectFields(), QueryFields(sql))));
  ASSERT_TRUE(columns.is_object());
  // Json columns are left out; the base types are number, string, boolean and date.
  const auto& list = columns.at("columns").as_array();
  EXPECT_THAT(names(list), ::testing::ElementsAre("id", "name", "vip", "birth_date"));
  std::vector<int64_t> base_types;
  for (const auto& column : list) base_types.push_back(column.at("BaseType").to_number<int64_t>());
  EXPECT_THAT(base_types, ::testing::ElementsAre(1, 0, 3, 2));

  const auto page = json::parse(
      post("/api/v1/get-rows",
           fmt::format(R"({{"connect_fields":{},"query_fields":{},"limit":2,"offset":1,)"
                       R"("order_by":"id","sort_order":2}})",
                       ConnectFields(), QueryFields("SELECT id, name FROM `shop/customers`"))));
  ASSERT_TRUE(page.is_object());
  EXPECT_EQ(page.at("total").to_number<int64_t>(), 4);
  EXPECT_EQ(json::serialize(page.at("rows")), R"([{"id":3,"name":"Chen"},{"id":2,"name":"Bob"}])");

  const auto stream = Records(
      post("/api/v1/load-data",
           fmt::format(R"({{"connect_fields":{},"query_fields":{},"columns":[],"limit":3}})",
                       ConnectFields(), QueryFields("SELECT id, country FROM `shop/customers`"))));
  ASSERT_EQ(stream.size(), 2u);
  EXPECT_EQ(stream[0].at("data").as_array().size(), 3u);
  EXPECT_FALSE(stream[0].at("complete").as_bool());
  EXPECT_EQ(stream[1].at("data").as_array().size(), 1u);
  EXPECT_TRUE(stream[1].at("complete").as_bool());
  EXPECT_EQ(stream[1].at("error").as_string(), "");

  const std::string rule_group =
      R"([{"table_name":["shop","orders"],"column":[{"name":"status","as":"status","fun":""},)"
      R"({"name":"id","as":"orders","fun":"COUNT"}],"group":["status"],)"
      R"("sort":[{"name":"status","direction":1}]}])";
  const auto aggregate = json::parse(
      post("/api/v1/aggregate",
           fmt::format(R"({{"connect_fields":{},"rule_group":{}}})", ConnectFields(), rule_group)));
  ASSERT_TRUE(aggregate.is_object());
  // paid, cancelled, new and the orders without a status.
  EXPECT_EQ(aggregate.at("rows").as_array().size(), 4u);
  const auto count = json::parse(
      post("/api/v1/count-aggregate",
           fmt::format(R"({{"connect_fields":{},"rule_group":{}}})", ConnectFields(), rule_group)));
  ASSERT_TRUE(count.is_object());
  EXPECT_EQ(count.at("total").to_number<int64_t>(), 4);

  if (GetParam() == Kind::kKeyFile) {
    EXPECT_GT(iam_->issued(), 0) << "no token was exchanged for the key";
    // The key was fetched from the file storage by its name.
    EXPECT_GT(fakes_->Count("GET /api/module/v1/storage/sa-key.json"), 0u);
  }
}

TEST_P(PlatformFlowTest, ConnectionsThatCannotBeMadeAnswerWithTheErrorModel) {
  std::string fields = ConnectFields();
  if (GetParam() == Kind::kStaticUser) {
    fields.replace(fields.find(kPassword), std::strlen(kPassword), "wrong");
  } else {
    fields.replace(fields.find("sa-key.json"), 11, "missing.json");
  }
  auto answer = service_->Do("POST", "/api/module/v1/check-connection",
                             fmt::format(R"({{"connect_fields":{}}})", fields));
  ASSERT_THAT(answer, IsOk());
  if (GetParam() == Kind::kStaticUser) {
    EXPECT_EQ(answer->status, 400);
    EXPECT_THAT(answer->body, ::testing::HasSubstr(R"("message":"connect failed")"));
  } else {
    EXPECT_GE(answer->status, 400);
    EXPECT_THAT(answer->body, ::testing::HasSubstr(R"("HttpCode":)"));
  }
}

// The flows with their failures, then every output of the service searched for the password,
// the key and the token: its standard output and error, its log file, the records it shipped, its
// metrics, every answer but get-dsn's, and its temporary folder, which must be empty again.
TEST_P(PlatformFlowTest, NoOutputCarriesTheSecrets) {
  const std::string fields = ConnectFields();
  const std::string sql = QueryFields("SELECT id, name FROM `shop/customers`");
  const std::string bad_sql = QueryFields("SELECT nothing FROM `no/such`");
  post("/api/module/v1/check-connection", fmt::format(R"({{"connect_fields":{}}})", fields));
  post("/api/v1/get-dsn", fmt::format(R"({{"connect_fields":{}}})", fields));
  post("/api/v1/get-columns",
       fmt::format(R"({{"connect_fields":{},"query_fields":{}}})", fields, sql));
  post("/api/v1/get-rows",
       fmt::format(R"({{"connect_fields":{},"query_fields":{},"limit":2,"offset":0}})", fields,
                   sql));
  post("/api/v1/load-data",
       fmt::format(R"({{"connect_fields":{},"query_fields":{},"columns":[],"limit":2}})", fields,
                   sql));
  post("/api/v1/load-data",
       fmt::format(R"({{"connect_fields":{},"query_fields":{},"columns":[],"limit":2}})", fields,
                   bad_sql));
  post("/api/v1/table-list",
       fmt::format(R"({{"connect_fields":{},"offset":0,"limit":5}})", fields));
  post("/api/v1/count-aggregate",
       fmt::format(R"({{"connect_fields":{},"rule_group":[{{"table_name":["shop","orders"],)"
                   R"("column":[{{"name":"id","as":"n","fun":"COUNT"}}]}}]}})",
                   fields));
  for (const char* failing : {"/api/v1/get-columns", "/api/v1/get-rows"}) {
    auto answer = service_->Do(
        "POST", failing,
        fmt::format(R"({{"connect_fields":{},"query_fields":{},"limit":1}})", fields, bad_sql));
    ASSERT_TRUE(answer);
    answers_ += answer->body;
  }
  // A wrong password fails the ping (400); a key file the storage lacks fails with the storage's
  // own error, which the error model answers 500.
  std::string refused = fields;
  int refused_status = 400;
  if (GetParam() == Kind::kStaticUser) {
    refused.insert(refused.find(kPassword) + std::strlen(kPassword), "-x");
  } else {
    refused.replace(refused.find("sa-key.json"), 11, "missing.json");
    refused_status = 500;
  }
  post("/api/module/v1/check-connection", fmt::format(R"({{"connect_fields":{}}})", refused),
       refused_status);
  for (const char* metrics : {"/metrics_v2", "/api/v1/metrics"}) {
    auto answer = service_->Do("GET", metrics);
    ASSERT_TRUE(answer);
    answers_ += answer->body;
  }
  ASSERT_EQ(service_->Terminate(), 0);

  std::string shipped;
  while (auto delivery = consumer_->Next(2s)) shipped += delivery->body + "\n";
  EXPECT_THAT(shipped, ::testing::HasSubstr("/api/v1/get-rows")) << "no records were shipped";
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp_dir_)) {
    left.push_back(entry.path().string());
  }
  EXPECT_THAT(left, ::testing::IsEmpty()) << "temporary files were left behind";

  const std::map<std::string, std::string> outputs{
      {"standard output", service_->process().Stdout()},
      {"standard error", service_->process().Stderr()},
      {"log file", service_->LogFile()},
      {"broker records", shipped},
      {"answers and metrics", answers_},
  };
  for (const auto& [name, text] : outputs) {
    for (const std::string& secret : {std::string(kPassword), key_body_, std::string(kIamToken)}) {
      EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(secret)))
          << "the " << name << " carries a secret";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlatformFlowTest,
                         ::testing::Values(Kind::kStaticUser, Kind::kKeyFile), kindName);

}  // namespace
}  // namespace tests::e2e
