// The service's own life under load, against the real binary with ydb-lite, the local broker
// and the platform fakes: termination while loads stream and requests keep arriving, and the
// broker going away while the service logs steadily.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <iostream>

#include "base/testing/matchers.h"
#include "tests/e2e/link.h"
#include "tests/faults/fault_kit.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace tests::faults {
namespace {

using namespace std::chrono_literals;
namespace broker = zeduve::tools::rabbitmq::testing;
using base::testing::IsOk;

// SIGTERM while four loads stream and health checks keep arriving on new connections: every load
// ends, deregistration finishes before the server stops, new connections are refused once the
// server has stopped, the process exits 0 within its limits and ydb-lite is left with nothing open.
TEST(TerminationTest, FourLiveLoadsEndAndTheHooksRunInOrder) {
  System system({.lite_args = {"--generate", "big/rows:200000", "--rows-per-part", "100",
                               "--part-delay-ms", "20"}});
  std::vector<std::unique_ptr<base::http::testing::TestClient>> loads;
  for (int i = 0; i < 4; ++i) {
    loads.push_back(StartLoad(system, "SELECT * FROM `big/rows`", 100));
    auto head = loads.back()->ReadHeader();
    ASSERT_TRUE(head && head->status == 200);
    auto first = loads.back()->ReadChunk();
    ASSERT_TRUE(first && first->has_value()) << "load " << i << " is not streaming";
  }

  std::atomic<int> answered{0}, refused{0}, other{0};
  std::jthread arriving([&, port = system.service().port()](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      try {
        base::http::testing::TestClient client(port, 10s);
        auto answer = client.Do("GET", "/api/health-check");
        (answer && answer->status == 200 ? answered : other)++;
      } catch (const std::exception&) {
        ++refused;  // the connection itself failed
      }
      std::this_thread::sleep_for(20ms);
    }
  });

  // The checks are being answered before the signal, so that what follows it is the service's
  // doing and not the thread's late start.
  for (int i = 0; i < 1000 && answered == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(answered, 0) << "no health check was answered while the loads streamed";

  system.service().process().Signal(SIGTERM);
  for (size_t i = 0; i < loads.size(); ++i) {
    bool ended = false;
    for (int chunk = 0; chunk < 100000 && !ended; ++chunk) {
      auto next = loads[i]->ReadChunk();
      ended = !next || !next->has_value();
    }
    EXPECT_TRUE(ended) << "load " << i << " went on after SIGTERM";
  }
  const auto status = system.service().process().Wait(40s);
  ASSERT_TRUE(status.has_value()) << "the service did not end within 40 s";
  EXPECT_EQ(*status, 0);
  const int before_exit = refused;
  std::this_thread::sleep_for(200ms);
  arriving.request_stop();
  arriving.join();
  EXPECT_GT(refused, before_exit) << "connections are still accepted after the exit";
  std::cout << "termination: " << answered << " health checks answered, " << refused
            << " connections refused, " << other << " other outcomes\n";

  const std::string out = system.service().process().Stdout();
  const size_t registry_done = out.find(R"(for component: \"serviceRegistry\" (order: 1))");
  const size_t server_done = out.find(R"(for component: \"httpServer\" (order: 2))");
  ASSERT_NE(registry_done, std::string::npos) << out;
  ASSERT_NE(server_done, std::string::npos) << out;
  EXPECT_LT(registry_done, server_done);
  EXPECT_TRUE(e2e::WaitLiteIdle(system.lite(), 15s)) << system.lite().Stderr();
}

int outageSeconds() {
  const char* configured = std::getenv("RV_FAULTS_BROKER_OUTAGE_S");
  return configured ? std::atoi(configured) : 5;
}

// The broker goes away (the link to it is cut) while the service logs steadily, then comes back.
// Requests are answered throughout; the queue holds at most its bound, the dropped records are
// reported at most once a second and counted in the metrics; once the broker is back the queued
// records arrive, in order, with those logged afterwards. RV_FAULTS_BROKER_OUTAGE_S sets the
// outage (5 s by default; 30 s is the long form).
TEST(BrokerOutageTest, QueuedRecordsArriveInOrderAndDropsAreReported) {
  constexpr int kQueue = 50;
  e2e::Link link(broker::LocalBroker().port);
  System system(
      {.settings = {{"KORVANE_PLUGIN_YDB_RABBIT_MQ_PORT", std::to_string(link.port())},
                    {"KORVANE_PLUGIN_YDB_RABBIT_MQ_LOG_QUEUE_SIZE", std::to_string(kQueue)}}});
  broker::TestConsumer consumer("logstash", "logstash.ruzovezu-vod.system",
                                system.vhost().Broker());
  const std::string run = broker::UniqueName("outage");
  int seq = 0;
  auto log_one = [&] {
    auto answer = system.service().Do("GET", fmt::format("/api/v1/info?run={}&seq={}", run, seq++));
    ASSERT_THAT(answer, IsOk());
    ASSERT_EQ(answer->status, 200);
  };
  ASSERT_TRUE(Eventually(
      [&] {
        log_one();
        return consumer.Next(300ms).has_value();
      },
      30s))
      << "no record reached the broker";

  link.Cut();
  const int first_in_outage = seq;
  const auto outage_start = std::chrono::steady_clock::now();
  const auto outage_end = outage_start + std::chrono::seconds(outageSeconds());
  {
    HealthWatch health(system.service().port());
    while (std::chrono::steady_clock::now() < outage_end) {
      log_one();
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(health.failed(), 0) << "a request waited for the broker";
  }
  const int last_in_outage = seq - 1;
  const std::string metrics = system.Metrics();
  const double outage_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - outage_start).count();
  EXPECT_LE(e2e::MetricValue(metrics, "log_shipping_queued_records").value_or(-1), kQueue + 1);
  EXPECT_GT(e2e::MetricValue(metrics, "log_shipping_dropped_records_total").value_or(0), 0);
  const auto reports = system.service().Lines("the shipping queue was full");
  EXPECT_GE(reports.size(), 1u);
  EXPECT_LE(reports.size(), static_cast<size_t>(outage_s) + 2) << "dropped records reported "
                                                                  "more than once a second";
  link.Restore();
  const int first_after = seq;
  for (int i = 0; i < 10; ++i) log_one();

  // The run's records that arrive: in order; of the outage's, the newest ones, without a gap
  // (the queue drops its oldest), filling at least half the bound (other records logged
  // meanwhile, the drop reports among them, hold the rest); and every later one.
  std::vector<int> received;
  for (int i = 0; i < 5000 && (received.empty() || received.back() < seq - 1); ++i) {
    auto delivery = consumer.Next(60s);
    if (!delivery) break;
    const size_t at = delivery->body.find(run + "&seq=");
    if (at == std::string::npos) continue;
    received.push_back(std::atoi(delivery->body.c_str() + at + run.size() + 5));
  }
  ASSERT_FALSE(received.empty()) << "nothing arrived after the broker came back";
  EXPECT_TRUE(std::is_sorted(received.begin(), received.end()) &&
              std::adjacent_find(received.begin(), received.end()) == received.end())
      << "records arrived out of order or twice";
  const auto kept_from = std::lower_bound(received.begin(), received.end(), first_in_outage);
  const auto kept_to = std::upper_bound(kept_from, received.end(), last_in_outage);
  const int kept = static_cast<int>(kept_to - kept_from);
  ASSERT_GT(kept, 0) << "no record of the outage arrived";
  EXPECT_EQ(*(kept_to - 1), last_in_outage) << "the newest records of the outage are missing";
  // The newest records form one run without a gap. One older record may come ahead of it: the
  // one the shipper was sending when the link broke, which it retries instead of dropping.
  auto tail_from = kept_to - 1;
  while (tail_from != kept_from && *(tail_from - 1) == *tail_from - 1) --tail_from;
  EXPECT_LE(tail_from - kept_from, 1) << "a gap among the queued records";
  EXPECT_GE(kept, kQueue / 2);
  EXPECT_LE(kept, kQueue + 1);
  for (int expected = first_after; expected < seq; ++expected) {
    EXPECT_TRUE(std::binary_search(received.begin(), received.end(), expected))
        << "record " << expected << " is missing";
  }
  std::cout << "broker outage: " << outage_s << " s, " << last_in_outage + 1
            << " requests logged by its end, "
            << e2e::MetricValue(metrics, "log_shipping_dropped_records_total").value_or(0)
            << " records dropped, " << reports.size() << " drop reports, " << received.size()
            << " of the run's records received, " << kept << " of them queued in the outage\n";
}

}  // namespace
}  // namespace tests::faults
