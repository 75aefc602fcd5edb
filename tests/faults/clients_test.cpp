// Clients that misbehave, against the real binary with ydb-lite, the local broker and the
// platform fakes: loads whose clients vanish at random points, and a client that reads its load
// one chunk a second. Neither may leave anything running or stall the others.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "base/testing/matchers.h"
#include "tests/faults/fault_kit.h"

namespace tests::faults {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;

// Where a client gives up on its load: before sending the whole body, right after the request,
// or after reading some chunks.
struct Vanish {
  enum class At { kBody, kRequest, kChunks } at;
  int chunks = 0;
};

void vanish(System& system, const Vanish& how) {
  base::http::testing::TestClient client(system.service().port(), 30s);
  const std::string body = e2e::LoadBody(system.Fields(), "SELECT * FROM `big/rows`", 50);
  if (how.at == Vanish::At::kBody) {
    (void)client.SendRaw(fmt::format(
        "POST /api/v1/load-data HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{}",
        body.size(), body.substr(0, body.size() / 2)));
    return;
  }
  (void)client.Send("POST", "/api/v1/load-data", body, "Content-Type: application/json\r\n");
  if (how.at == Vanish::At::kRequest) return;
  if (!client.ReadHeader()) return;
  for (int i = 0; i < how.chunks; ++i) {
    auto chunk = client.ReadChunk();
    if (!chunk || !chunk->has_value()) return;
  }
}

// 200 loads whose clients go away at random points, four at a time: afterwards no producer runs,
// ydb-lite has no session or query open, threads and descriptors are back where they were and
// the resident memory is within 10% of where it was after a warm-up round.
TEST(VanishingClientsTest, TwoHundredAbandonedLoadsLeaveNothingBehind) {
  System system({.lite_args = {"--generate", "big/rows:3000", "--rows-per-part", "100"}});
  const unsigned seed = std::random_device{}();
  std::cout << "vanishing clients: seed " << seed << "\n";
  std::mt19937 random(seed);
  auto plan = [&](int loads) {
    std::vector<Vanish> out;
    std::uniform_int_distribution<int> point(-2, 30);
    for (int i = 0; i < loads; ++i) {
      const int at = point(random);
      out.push_back(at == -2   ? Vanish{Vanish::At::kBody}
                    : at == -1 ? Vanish{Vanish::At::kRequest}
                               : Vanish{Vanish::At::kChunks, at});
    }
    return out;
  };
  auto run = [&](const std::vector<Vanish>& loads) {
    std::atomic<size_t> next{0};
    std::vector<std::jthread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        for (size_t at = next++; at < loads.size(); at = next++) vanish(system, loads[at]);
      });
    }
  };

  const ProcessStats warm = WarmBaseline(system);
  run(plan(40));
  ExpectNothingLeftBehind(system, warm);
  const ProcessStats baseline = system.Stats();
  const pid_t service = system.service().process().pid();
  std::cout << "vanishing clients: baseline threads" << ThreadNames(service) << "; descriptors"
            << DescriptorKinds(service) << "\n";
  {
    HealthWatch health(system.service().port());
    run(plan(200));
    EXPECT_EQ(health.failed(), 0);
  }
  ExpectNothingLeftBehind(system, baseline);
  ProcessStats after;
  EXPECT_TRUE(Eventually([&] {
    after = system.Stats();
    return !kMemoryBoundsHold || after.rss_kib <= baseline.rss_kib * 11 / 10;
  })) << "RSS "
      << after.rss_kib << " KiB, was " << baseline.rss_kib << " KiB";
  std::cout << "vanishing clients: RSS " << baseline.rss_kib << " -> " << after.rss_kib
            << " KiB, threads " << baseline.threads << " -> " << after.threads << ", descriptors "
            << baseline.descriptors << " -> " << after.descriptors << "\n";
  // The service still loads to the end.
  auto client = StartLoad(system, "SELECT * FROM `big/rows` WHERE id <= 120", 50);
  const Stream stream = ReadLoad(*client);
  ASSERT_FALSE(stream.records.empty());
  EXPECT_TRUE(stream.records.back().at("complete").as_bool());
  EXPECT_EQ(RowIds(stream.records).size(), 120u);
}

// A client that reads its load one chunk a second holds the load back instead of making the
// service buffer the result: the service's memory stays within a bound far below the result's
// size (about 30 MB of JSON), and other requests are answered meanwhile.
TEST(SlowReaderTest, MemoryStaysBoundedAndOthersAreServed) {
  System system({.lite_args = {"--generate", "big/rows:200000", "--rows-per-part", "1000"}});
  const ProcessStats baseline = WarmBaseline(system);
  constexpr int64_t kBoundKib = 48 * 1024;
  int64_t peak_kib = baseline.rss_kib;
  int others_ok = 0;
  int others_failed = 0;
  {
    auto client = StartLoad(system, "SELECT * FROM `big/rows`", 1000);
    auto head = client->ReadHeader();
    ASSERT_THAT(head, IsOk());
    std::jthread others([&](const std::stop_token& stop) {
      const std::string body = QueryBody(system.Fields(), "SELECT * FROM `big/rows`",
                                         R"(,"limit":5,"offset":0,"order_by":"id","sort_order":1)");
      while (!stop.stop_requested()) {
        auto rows = system.service().Do("POST", "/api/v1/get-rows", body);
        auto health = system.service().Do("GET", "/api/health-check");
        const bool ok = rows && rows->status == 200 && health && health->status == 200;
        (ok ? others_ok : others_failed)++;
        std::this_thread::sleep_for(200ms);
      }
    });
    for (int second = 0; second < 8; ++second) {
      auto chunk = client->ReadChunk();
      ASSERT_TRUE(chunk && chunk->has_value()) << "the load ended early";
      std::this_thread::sleep_for(1s);
      peak_kib = std::max(peak_kib, system.Stats().rss_kib);
    }
  }
  std::cout << "slow reader: RSS " << baseline.rss_kib << " KiB idle, " << peak_kib
            << " KiB at most while the reader lagged; " << others_ok << " other exchanges\n";
  if (kMemoryBoundsHold) {
    EXPECT_LT(peak_kib - baseline.rss_kib, kBoundKib);
  }
  EXPECT_GT(others_ok, 10);
  EXPECT_EQ(others_failed, 0);
  ExpectNothingLeftBehind(system, baseline);
}

}  // namespace
}  // namespace tests::faults
