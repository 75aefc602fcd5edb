// The service as the platform runs it: registration with discovery, log shipping to a real
// RabbitMQ broker, and termination, with the service binary, the platform fakes, the local
// broker and ydb-lite.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <iostream>
#include <regex>
#include <thread>

#include "base/testing/matchers.h"
#include "tests/e2e/stack.h"
#include "tests/testing/eventually.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace tests::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
namespace broker = zeduve::tools::rabbitmq::testing;
using base::testing::IsOk;
using tools::fakes::Answer;
using tools::fakes::PlatformFakes;

constexpr char kRegister[] = "POST /api/module/v1/discovery";
constexpr char kLookUp[] = "GET /api/v1/discovery/ruzovezu-vod";
constexpr char kHeartbeat[] = "PUT /api/module/v1/discovery/ruzovezu-vod";
constexpr char kRoutingKey[] = "logstash.ruzovezu-vod.system";

// Discovery accepts the registration with `id` and finds the service at its look-up. The fake's
// registry does not learn of it, so a heartbeat is answered 404 and the service registers again.
void acceptRegistrationAs(PlatformFakes& fakes, uint64_t id, std::vector<Answer> before = {}) {
  before.push_back({.status = 200, .body = fmt::format(R"({{"uuid":{}}})", id)});
  fakes.Queue(kRegister, std::move(before));
  fakes.Queue(kLookUp, {{.status = 200, .body = R"({"id":1,"name":"ruzovezu-vod"})"}});
}

std::vector<std::string> deregistrations(const PlatformFakes& fakes) {
  std::vector<std::string> paths;
  for (const auto& request : fakes.Requests()) {
    if (request.method == "DELETE") paths.push_back(request.path);
  }
  return paths;
}

// Waits until the service's records reach `consumer`: shipping starts a moment after the
// registration is logged, once the broker connection is open. Probes until one arrives.
bool awaitShipping(Service& service, broker::TestConsumer& consumer) {
  for (int probe = 0; probe < 100; ++probe) {
    if (!service.Do("GET", fmt::format("/api/v1/info?probe={}", probe))) return false;
    if (consumer.Next(300ms)) return true;
  }
  return false;
}

class SystemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fakes_.Start()); }
  PlatformFakes fakes_{{}};
};

TEST_F(SystemTest, RegistersThroughRefusalsThenShipsItsOwnRecordsInOrder) {
  acceptRegistrationAs(fakes_, 4242, {{.status = 503}, {.status = 503}});
  ScratchVhost vhost;
  broker::TestConsumer consumer("logstash", kRoutingKey, vhost.Broker());
  auto settings = PlatformSettings(fakes_);
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_VHOST"] = vhost.name();
  Service service(settings);
  service.Start();
  ASSERT_TRUE(service.WaitForOutput("plugin-service registry success", 30s));
  EXPECT_EQ(fakes_.Count(kRegister), 3u);
  ASSERT_TRUE(awaitShipping(service, consumer));

  const std::string run = broker::UniqueName("e2e");
  constexpr int kRequests = 20;
  for (int seq = 0; seq < kRequests; ++seq) {
    auto answer = service.Do("GET", fmt::format("/api/v1/info?run={}&seq={}", run, seq));
    ASSERT_THAT(answer, IsOk());
    ASSERT_EQ(answer->status, 200);
  }

  std::vector<std::string> shipped;
  int mine = 0;
  for (int i = 0; i < 500 && mine < kRequests; ++i) {
    auto delivery = consumer.Next(10s);
    if (!delivery) break;
    shipped.push_back(delivery->body);
    if (delivery->body.find(run) != std::string::npos) ++mine;
  }
  ASSERT_EQ(mine, kRequests) << "records missing on the broker";
  // The file is written in order: once it holds the last shipped record, it holds them all.
  const std::string log_file = service.LogFileHolding(shipped.back(), 5s);
  int expected_seq = 0;
  for (const std::string& body : shipped) {
    // Shipping starts after registration: nothing logged before it travels, and every shipped
    // record names the registration's identifier.
    EXPECT_EQ(InstanceId(body), 4242u) << body;
    EXPECT_THAT(body, AllOf(Not(HasSubstr("plugin-service registry success")),
                            Not(HasSubstr("HTTP server listening on"))));
    EXPECT_THAT(log_file, HasSubstr(body)) << "a shipped message is the log file's line";
    if (body.find(run) != std::string::npos) {
      EXPECT_THAT(body, HasSubstr(fmt::format("&seq={}\"", expected_seq++)));
    }
  }

  // The first heartbeat comes one interval (30 s) after registration; the fake's registry does not
  // know the service, so the heartbeat's 404 makes it register again.
  bool heartbeat = false;
  for (int i = 0; i < 450 && !heartbeat; ++i) {
    heartbeat = fakes_.Count(kHeartbeat) > 0 && fakes_.Count(kRegister) > 3;
    if (!heartbeat) std::this_thread::sleep_for(100ms);
    (void)service.process().Stdout();
  }
  EXPECT_TRUE(heartbeat) << "no heartbeat and re-registration within 45 s";

  ASSERT_EQ(service.Terminate(), 0);
  EXPECT_THAT(deregistrations(fakes_), ::testing::ElementsAre("/api/module/v1/discovery/4242"))
      << "the deregistration names the first registration";
}

TEST_F(SystemTest, WithoutDiscoveryItServesAndNeverDialsTheBroker) {
  // A listener in the broker's place records whether anyone ever connects.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor broker_port(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  Service service(
      {{"KORVANE_PLUGIN_YDB_RABBIT_MQ_PORT", std::to_string(broker_port.local_endpoint().port())}});
  service.Start();

  for (int i = 0; i < 3; ++i) {
    auto health = service.Do("GET", "/api/health-check");
    ASSERT_THAT(health, IsOk());
    EXPECT_EQ(health->status, 200);
  }
  // Several registration attempts have failed by then.
  bool retried = false;
  for (int i = 0; i < 100 && !retried; ++i) {
    retried = service.Lines("discovery_client client Register Post failed").size() >= 3;
    if (!retried) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(retried) << service.process().Stdout();
  EXPECT_EQ(service.Do("GET", "/api/v1/info")->status, 200);

  broker_port.non_blocking(true);
  boost::asio::ip::tcp::socket peer(io);
  boost::system::error_code error;
  broker_port.accept(peer, error);
  EXPECT_EQ(error, boost::asio::error::would_block) << "the service connected to the broker";
  EXPECT_EQ(service.Terminate(), 0);
}

TEST_F(SystemTest, UnreachableBrokerAfterRegistrationDeregistersAndFails) {
  acceptRegistrationAs(fakes_, 5151);
  const uint16_t broker_port = RefusingPort();
  const std::string password = broker::UniqueName("secret");
  auto settings = PlatformSettings(fakes_);
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_PORT"] = std::to_string(broker_port);
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_PASSWORD"] = password;
  Service service(settings);
  service.Start();

  const auto status = service.process().Wait(40s);
  ASSERT_TRUE(status.has_value()) << "the service kept running without its broker";
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(deregistrations(fakes_), ::testing::ElementsAre("/api/module/v1/discovery/5151"));

  const auto errors = service.Lines("logLevel=error");
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors.back(),
              AllOf(HasSubstr("cmd - Run failed: "), HasSubstr("di - provideRabbit Dial failed"),
                    HasSubstr(fmt::format("127.0.0.1:{}", broker_port))));
  const std::string everything =
      service.process().Stdout() + service.process().Stderr() + service.LogFile();
  EXPECT_THAT(everything, Not(HasSubstr(password)));
}

TEST_F(SystemTest, SigtermEndsARunningLoadThenDeregistersBeforeTheServerStops) {
  tests::testing::TempDir dir;
  const std::string users = dir.Write("lite.yaml", "users:\n  loader: load-pass\n");
  auto ydb =
      tests::testing::YdbLiteProcess::Start({"--config", users, "--generate", "big/rows:200000",
                                             "--rows-per-part", "100", "--part-delay-ms", "20"});
  ASSERT_THAT(ydb, IsOk());
  acceptRegistrationAs(fakes_, 6262);
  Service service(PlatformSettings(fakes_));
  service.Start();
  ASSERT_TRUE(service.WaitForOutput("plugin-service registry success", 30s));
  base::http::testing::TestClient stream(service.port(), 30s);
  {
    ASSERT_FALSE(stream.Send(
        "POST", "/api/v1/load-data",
        fmt::format(
            R"({{"connect_fields":[{{"name":"host","value":"127.0.0.1"}},)"
            R"({{"name":"port","value":"{}"}},{{"name":"database","value":"/local"}},)"
            R"({{"name":"login","value":"loader"}},{{"name":"password","value":"load-pass"}}],)"
            R"("query_fields":[{{"name":"sql","value":"SELECT * FROM `big/rows`"}}],)"
            R"("columns":[],"limit":100}})",
            (*ydb)->port()),
        "Content-Type: application/json\r\n"));
    auto head = stream.ReadHeader();
    ASSERT_THAT(head, IsOk());
    ASSERT_EQ(head->status, 200);
    auto first = stream.ReadChunk();
    ASSERT_TRUE(first && first->has_value());
    ASSERT_THAT(**first, HasSubstr(R"("data":[{)")) << "the load is not streaming rows";
  }

  service.process().Signal(SIGTERM);
  bool ended = false;
  for (int i = 0; i < 100000 && !ended; ++i) {
    auto chunk = stream.ReadChunk();
    ended = !chunk || !chunk->has_value();
    if (i % 100 == 0) (void)service.process().Stdout();
  }
  EXPECT_TRUE(ended) << "the stream went on after SIGTERM";
  const auto status = service.process().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(deregistrations(fakes_), ::testing::ElementsAre("/api/module/v1/discovery/6262"));
  const std::string out = service.process().Stdout();
  // Hooks of a higher order start only once the lower orders are done; the coordinator records
  // each as it finishes.
  const size_t registry_done = out.find(R"(for component: \"serviceRegistry\" (order: 1))");
  const size_t server_done = out.find(R"(for component: \"httpServer\" (order: 2))");
  ASSERT_NE(registry_done, std::string::npos) << out;
  ASSERT_NE(server_done, std::string::npos) << out;
  EXPECT_LT(registry_done, server_done) << "the server stopped before deregistration ended";
}

// Termination keeps its limit even when requests wait on a database that does not answer: the
// requests end with the service's context, the process exits well inside the 30 s an orchestrator
// grants, and the records of the termination reach the file and the broker before it does.
TEST_F(SystemTest, SigtermWithRequestsWaitingOnTheDatabaseEndsInTimeAndShipsTheLastRecords) {
  tests::testing::TempDir dir;
  const std::string users = dir.Write("lite.yaml", "users:\n  checker: check-pass\n");
  auto ydb = tests::testing::YdbLiteProcess::Start(
      {"--config", users, "--demo", "--part-delay-ms", "45000", "--log-queries"});
  ASSERT_THAT(ydb, IsOk());
  acceptRegistrationAs(fakes_, 8484);
  ScratchVhost vhost;
  broker::TestConsumer consumer("logstash", kRoutingKey, vhost.Broker());
  auto settings = PlatformSettings(fakes_);
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_VHOST"] = vhost.name();
  Service service(settings);
  service.Start();
  ASSERT_TRUE(service.WaitForOutput("plugin-service registry success", 30s));
  ASSERT_TRUE(awaitShipping(service, consumer));

  const std::string fields = fmt::format(
      R"({{"connect_fields":[{{"name":"host","value":"127.0.0.1"}},)"
      R"({{"name":"port","value":"{}"}},{{"name":"database","value":"/local"}},)"
      R"({{"name":"login","value":"checker"}},{{"name":"password","value":"check-pass"}}]}})",
      (*ydb)->port());
  base::http::testing::TestClient check(service.port(), 60s);
  base::http::testing::TestClient tables(service.port(), 60s);
  ASSERT_FALSE(check.Send("POST", "/api/module/v1/check-connection", fields,
                          "Content-Type: application/json\r\n"));
  ASSERT_FALSE(
      tables.Send("POST", "/api/v1/table-list", fields, "Content-Type: application/json\r\n"));
  // Both wait on their first statement: the connection check's ping, the table list's paths.
  ASSERT_TRUE(tests::testing::Eventually(
      [&] {
        const std::string err = (*ydb)->Stderr();
        size_t sessions = 0;
        for (size_t at = err.find("session opened"); at != std::string::npos;
             at = err.find("session opened", at + 1)) {
          ++sessions;
        }
        return sessions >= 2;
      },
      10s));
  std::this_thread::sleep_for(200ms);

  const auto signalled = std::chrono::steady_clock::now();
  service.process().Signal(SIGTERM);
  const auto status = service.process().Wait(31s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(status.has_value()) << "the service did not exit within 31 s of SIGTERM";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 15s) << "requests held the termination back";

  // The termination's records, logged after the signal, are in the file and on the broker.
  const std::string last = R"(for component: \"httpServer\" (order: 2))";
  const std::string file = service.LogFileHolding(last, 5s);
  EXPECT_THAT(file, HasSubstr(last));
  bool shipped = false;
  for (int i = 0; i < 500 && !shipped; ++i) {
    auto delivery = consumer.Next(5s);
    if (!delivery) break;
    EXPECT_THAT(file, HasSubstr(delivery->body)) << "a shipped record is missing from the file";
    shipped = delivery->body.find(last) != std::string::npos;
  }
  EXPECT_TRUE(shipped) << "the last termination record did not reach the broker";
}

// Broker restart while the service logs steadily: records logged while the broker is away wait
// in the service and reach the broker, in order, once it is back. The service's account loses its
// permissions across the restart until the test's consumer is bound again, so that the service
// cannot ship its backlog before anyone listens.
TEST_F(SystemTest, ShippingResumesAfterABrokerRestartWithoutLosingRecords) {
  const std::string user = broker::UniqueName("e2e-user");
  const std::string password = broker::UniqueName("pw");
  ASSERT_EQ(broker::Rabbitmqctl({"add_user", user, password}), 0);
  struct DropUser {
    std::string user;
    ~DropUser() { (void)broker::Rabbitmqctl({"delete_user", user}); }
  } drop_user{user};

  ScratchVhost vhost;
  vhost.Permit(user);

  acceptRegistrationAs(fakes_, 7373);
  auto settings = PlatformSettings(fakes_);
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_USER"] = user;
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_PASSWORD"] = password;
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_VHOST"] = vhost.name();
  auto consumer = std::make_unique<broker::TestConsumer>("logstash", kRoutingKey, vhost.Broker());
  Service service(settings);
  service.Start();
  ASSERT_TRUE(service.WaitForOutput("plugin-service registry success", 30s));
  ASSERT_TRUE(awaitShipping(service, *consumer));

  const std::string run = broker::UniqueName("steady");
  int seq = 0;
  auto log_some = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto answer = service.Do("GET", fmt::format("/api/v1/info?run={}&seq={}", run, seq++));
      ASSERT_THAT(answer, IsOk());
      std::this_thread::sleep_for(20ms);
    }
  };
  // Collects the run's records until `count` arrived in all or the broker stays silent.
  auto receive = [&](broker::TestConsumer& from, int& received, int count) {
    for (int i = 0; i < 2000 && received < count; ++i) {
      auto delivery = from.Next(15s);
      if (!delivery) return;
      if (delivery->body.find(run) == std::string::npos) continue;
      EXPECT_THAT(delivery->body, HasSubstr(fmt::format("&seq={}\"", received)));
      ++received;
    }
  };

  log_some(20);
  int received = 0;
  receive(*consumer, received, 20);
  ASSERT_EQ(received, 20);
  consumer.reset();

  ASSERT_EQ(broker::Rabbitmqctl({"clear_permissions", "-p", vhost.name(), user}), 0);
  {
    broker::BrokerOutage outage;
    ASSERT_TRUE(service.WaitForOutput("watchReconnect NotifyClose failed", 30s));
    log_some(30);  // these wait in the service
    outage.End();
  }
  broker::TestConsumer after("logstash", kRoutingKey, vhost.Broker());
  vhost.Permit(user);
  log_some(20);
  receive(after, received, 70);
  EXPECT_EQ(received, 70) << "records lost across the restart";
  EXPECT_TRUE(service.WaitForOutput("attemptReconnect reconnected successfully", 1s));
  EXPECT_EQ(service.Terminate(), 0);
}

}  // namespace
}  // namespace tests::e2e
