// The service when YDB misbehaves, against the real binary with ydb-lite, the local broker and
// the platform fakes: YDB failing or vanishing in the middle of a load, and YDB that cannot be
// reached or refuses sessions. Each case checks what the caller sees and what is left behind: the
// service's threads and descriptors, ydb-lite's sessions and queries (its --log-queries lines),
// the loads in progress (the service's own metric).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>

#include "base/mutex.h"
#include "base/testing/matchers.h"
#include "tests/faults/fault_kit.h"

namespace tests::faults {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using ::testing::HasSubstr;

constexpr char kBigTable[] = "SELECT * FROM `big/rows`";

struct MidLoadFault {
  const char* name;
  std::vector<std::string> lite_args;
  bool kill_lite = false;  // SIGKILL ydb-lite after the third chunk
};

class MidLoadFaultTest : public ::testing::TestWithParam<MidLoadFault> {};

// YDB fails while a load streams: the caller gets the rows read so far, each once, then exactly
// one error record; the health check answers throughout, and the service serves on.
TEST_P(MidLoadFaultTest, OneErrorRecordNoRepeatedRowAndTheServiceServesOn) {
  std::vector<std::string> lite_args{"--generate", "big/rows:5000", "--rows-per-part", "100"};
  lite_args.insert(lite_args.end(), GetParam().lite_args.begin(), GetParam().lite_args.end());
  System system({.lite_args = lite_args});
  const ProcessStats baseline = WarmBaseline(system);

  Stream stream;
  {
    HealthWatch health(system.service().port());
    auto client = StartLoad(system, kBigTable, 100);
    stream = ReadLoad(*client, [&](int chunks) {
      if (GetParam().kill_lite && chunks == 3) ::kill(system.lite().pid(), SIGKILL);
    });
    EXPECT_GT(health.answered(), 0);
    EXPECT_EQ(health.failed(), 0) << "the health check failed during the load";
  }

  ASSERT_EQ(stream.status, 200);
  EXPECT_FALSE(stream.cut) << "the stream broke off inside a record";
  ASSERT_GE(stream.records.size(), 2u);
  for (size_t i = 0; i + 1 < stream.records.size(); ++i) {
    EXPECT_EQ(stream.records[i].at("error").as_string(), "") << i;
    EXPECT_FALSE(stream.records[i].at("complete").as_bool()) << i;
  }
  const auto& last = stream.records.back();
  EXPECT_NE(last.at("error").as_string(), "") << "no error record at the end";
  EXPECT_FALSE(last.at("complete").as_bool());
  const auto ids = RowIds(stream.records);
  ASSERT_FALSE(ids.empty());
  for (size_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(ids[i], i + 1) << "a row repeated or missing at position " << i;
  }
  EXPECT_LT(ids.size(), 5000u);

  // The service serves on: with ydb-lite gone a connection check fails as the caller expects.
  auto info = system.service().Do("GET", "/api/v1/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  if (GetParam().kill_lite) {
    auto check = system.service().Do("POST", "/api/module/v1/check-connection",
                                     ConnectBody(system.Fields()));
    ASSERT_THAT(check, IsOk());
    // A driver that cannot be opened ends the connection with the client's own error.
    EXPECT_EQ(check->status, 500);
    EXPECT_THAT(check->body, HasSubstr(R"("Message":"unhandled server error")"));
  } else {
    auto client = StartLoad(system, "SELECT * FROM `big/rows` WHERE id <= 50", 20);
    const Stream small = ReadLoad(*client);
    ASSERT_FALSE(small.records.empty());
    EXPECT_TRUE(small.records.back().at("complete").as_bool());
    EXPECT_EQ(RowIds(small.records).size(), 50u);
  }
  ExpectNothingLeftBehind(system, baseline, !GetParam().kill_lite);
}

INSTANTIATE_TEST_SUITE_P(Faults, MidLoadFaultTest,
                         ::testing::Values(MidLoadFault{"FailedPart", {"--fail-part", "6"}},
                                           MidLoadFault{"DroppedStream",
                                                        {"--drop-after-parts", "6"}},
                                           MidLoadFault{"Killed", {"--part-delay-ms", "20"}, true}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// One request of the platform, built from the connection fields it is sent with.
struct Call {
  const char* name;
  const char* target;
  std::function<std::string(const std::string& fields)> body;
};

const std::string kRuleGroup =
    R"("rule_group":[{"table_name":["big","rows"],"column":[{"name":"id","as":"n","fun":"COUNT"}]}])";

const std::vector<Call>& calls() {
  static const std::vector<Call> table{
      {"check-connection", "/api/module/v1/check-connection", ConnectBody},
      {"get-columns", "/api/v1/get-columns",
       [](const std::string& f) { return QueryBody(f, kBigTable); }},
      {"get-rows", "/api/v1/get-rows",
       [](const std::string& f) {
         return QueryBody(f, kBigTable, R"(,"limit":2,"offset":0,"order_by":"id","sort_order":1)");
       }},
      {"table-list", "/api/v1/table-list",
       [](const std::string& f) {
         return fmt::format(R"({{"connect_fields":{},"offset":0,"limit":10}})", f);
       }},
      {"aggregate", "/api/v1/aggregate",
       [](const std::string& f) {
         return fmt::format(R"({{"connect_fields":{},{}}})", f, kRuleGroup);
       }},
      {"count-aggregate", "/api/v1/count-aggregate",
       [](const std::string& f) {
         return fmt::format(R"({{"connect_fields":{},{}}})", f, kRuleGroup);
       }},
  };
  return table;
}

// YDB that cannot be used: nothing listens at its address (the driver cannot be opened: the
// client's own error, 500), or it refuses every session (the ping fails: 400 "connect failed").
// Every request that needs it is answered, all at once, within the client's generous limit, and
// leaves no thread, descriptor, session or load behind: a first round warms the service's pools,
// the second must not grow them.
TEST(UnusableYdbTest, EveryCallAnswersItsErrorAndNothingIsLeftBehind) {
  System system({.lite_args = {"--generate", "big/rows:10", "--refuse-sessions", "OVERLOADED"}});
  struct Peer {
    const char* name;
    std::string fields;
    int status;
    const char* message;
  };
  const std::vector<Peer> peers{
      {"unreachable", e2e::ConnectFields(e2e::RefusingPort(), "loader", "load-pass"), 500,
       R"("Message":"unhandled server error")"},
      {"refusing sessions", system.Fields(), 400, R"("message":"connect failed")"},
  };
  auto round = [&] {
    std::vector<std::pair<std::string, base::Result<base::http::testing::TestResponse>>> answers;
    base::Mutex mu;
    {
      std::vector<std::jthread> callers;
      for (const Peer& peer : peers) {
        for (const Call& call : calls()) {
          callers.emplace_back([&, &peer = peer, &call = call] {
            base::http::testing::TestClient client(system.service().port(), 30s);
            auto answer = client.Do("POST", call.target, call.body(peer.fields),
                                    "Content-Type: application/json\r\n");
            base::MutexLock lock(mu);
            answers.emplace_back(std::string(peer.name) + "|" + call.name, std::move(answer));
          });
        }
      }
    }
    for (const auto& [name, answer] : answers) {
      SCOPED_TRACE(name);
      const Peer& peer = name.starts_with("unreachable") ? peers[0] : peers[1];
      ASSERT_THAT(answer, IsOk()) << "no answer within 30 s";
      EXPECT_EQ(answer->status, peer.status) << answer->body;
      EXPECT_THAT(answer->body, HasSubstr(peer.message));
    }
  };
  round();
  const ProcessStats baseline = system.Stats();
  {
    HealthWatch health(system.service().port());
    round();
    EXPECT_EQ(health.failed(), 0);
  }
  ExpectNothingLeftBehind(system, baseline);
}

}  // namespace
}  // namespace tests::faults
