// Mixed traffic for a while against the whole system (the service binary, ydb-lite, the platform
// fakes, the local broker): 8 loads of 100k rows at a time, some of whose clients disconnect at
// random points, and 32 clients asking for the health check, the descriptor, preview pages and
// aggregates. It prints the requests served, the errors by kind, and the service's resident
// memory, descriptors and threads every 10 s. RV_SOAK_SECONDS sets how long the measured phase
// lasts (60 by default).
//
// A warm-up phase of the same traffic lets the pools the service grows on demand reach their
// working size; once the measured phase is over and the service has settled, it must hold no
// more threads and descriptors than after the warm-up, and its memory must be within 10% of it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>

#include "base/mutex.h"
#include "tests/faults/fault_kit.h"

namespace tests::soak {
namespace {

using namespace std::chrono_literals;
using faults::Eventually;
using faults::ProcessStats;
using faults::System;

constexpr int kRows = 100000;
constexpr int kLoaders = 8;
constexpr int kCallers = 32;

// What the traffic met, by kind; thread-safe.
class Tally {
 public:
  void Served(const std::string& kind) {
    base::MutexLock lock(mu_);
    ++served_[kind];
  }
  void Error(const std::string& kind) {
    base::MutexLock lock(mu_);
    ++errors_[kind];
  }
  std::map<std::string, int> errors() const {
    base::MutexLock lock(mu_);
    return errors_;
  }
  int total_served() const {
    base::MutexLock lock(mu_);
    int total = 0;
    for (const auto& [kind, count] : served_) total += count;
    return total;
  }
  std::string Report() const {
    base::MutexLock lock(mu_);
    std::string out = "served:";
    for (const auto& [kind, count] : served_) out += fmt::format(" {}={}", kind, count);
    out += "; errors:";
    if (errors_.empty()) out += " none";
    for (const auto& [kind, count] : errors_) out += fmt::format(" [{}]={}", kind, count);
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::map<std::string, int> served_ GUARDED_BY(mu_);
  std::map<std::string, int> errors_ GUARDED_BY(mu_);
};

// One load of the whole table: read to its end (every row once, in order, the last record
// complete), or, one time in four, dropped after a random number of records.
void loadOnce(System& system, Tally& tally, std::mt19937& random) {
  auto client = faults::StartLoad(system, "SELECT * FROM `big/rows`", 1000);
  const bool vanish = std::uniform_int_distribution<int>(0, 3)(random) == 0;
  if (vanish) {
    const int records = std::uniform_int_distribution<int>(0, 60)(random);
    auto head = client->ReadHeader();
    if (!head || head->status != 200) return tally.Error("load: no stream");
    for (int i = 0; i < records; ++i) {
      auto chunk = client->ReadChunk();
      if (!chunk || !chunk->has_value()) return tally.Error("load: ended early");
    }
    return tally.Served("load (dropped)");
  }
  const faults::Stream stream = faults::ReadLoad(*client);
  if (stream.status != 200) return tally.Error(fmt::format("load: status {}", stream.status));
  if (stream.cut) return tally.Error("load: cut inside a record");
  if (stream.records.empty()) return tally.Error("load: no record");
  const auto& last = stream.records.back();
  if (last.at("error").as_string() != "") {
    return tally.Error("load: error record " + std::string(last.at("error").as_string()));
  }
  if (!last.at("complete").as_bool()) return tally.Error("load: not complete");
  const auto ids = faults::RowIds(stream.records);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != i + 1) return tally.Error("load: row repeated or missing");
  }
  if (ids.size() != kRows) return tally.Error("load: row count");
  tally.Served("load");
}

// The small requests, each with the member its answer must carry.
struct Call {
  const char* kind;
  const char* method;
  const char* target;
  std::string body;
  const char* expect;
};

std::vector<Call> calls(const std::string& fields) {
  const std::string rule_group =
      R"("rule_group":[{"table_name":["big","rows"],"column":[{"name":"flag","as":"flag","fun":""},)"
      R"({"name":"id","as":"n","fun":"COUNT"},{"name":"amount","as":"s","fun":"SUM"}],)"
      R"("group":["flag"],"sort":[{"name":"flag","direction":1}]}])";
  const std::string aggregate = fmt::format(R"({{"connect_fields":{},{}}})", fields, rule_group);
  return {
      {"health", "GET", "/api/health-check", "", R"("success":1)"},
      {"info", "GET", "/api/v1/info", "", R"("plugin_name")"},
      {"get-rows", "POST", "/api/v1/get-rows",
       faults::QueryBody(fields, "SELECT id, name, amount FROM `big/rows`",
                         R"(,"limit":5,"offset":100,"order_by":"id","sort_order":1)"),
       R"("total":100000)"},
      {"aggregate", "POST", "/api/v1/aggregate", aggregate, R"("rows":[)"},
      // flag is true, false or null: three groups.
      {"count-aggregate", "POST", "/api/v1/count-aggregate", aggregate, R"("total":3)"},
  };
}

void callOnce(uint16_t port, const Call& call, Tally& tally) {
  try {
    base::http::testing::TestClient client(port, 30s);
    auto answer = client.Do(call.method, call.target, call.body,
                            call.body.empty() ? "" : "Content-Type: application/json\r\n");
    if (!answer) return tally.Error(fmt::format("{}: no answer", call.kind));
    if (answer->status != 200) {
      return tally.Error(
          fmt::format("{}: status {} {}", call.kind, answer->status, answer->body.substr(0, 300)));
    }
    if (answer->body.find(call.expect) == std::string::npos) {
      return tally.Error(fmt::format("{}: unexpected body", call.kind));
    }
    tally.Served(call.kind);
  } catch (const std::exception&) {
    tally.Error(fmt::format("{}: connection failed", call.kind));
  }
}

// Runs the traffic until `until`, printing the service's figures every 10 s.
void traffic(System& system, Tally& tally, std::chrono::steady_clock::time_point until,
             const char* phase) {
  const auto started = std::chrono::steady_clock::now();
  const auto port = system.service().port();
  const auto small = calls(system.Fields());
  const unsigned seed = std::random_device{}();
  std::cout << phase << ": seed " << seed << std::endl;
  std::vector<std::jthread> workers;
  for (int i = 0; i < kLoaders; ++i) {
    workers.emplace_back([&, i] {
      std::mt19937 random(seed + i);
      while (std::chrono::steady_clock::now() < until) loadOnce(system, tally, random);
    });
  }
  for (int i = 0; i < kCallers; ++i) {
    workers.emplace_back([&, i] {
      for (size_t n = i; std::chrono::steady_clock::now() < until; ++n) {
        callOnce(port, small[n % small.size()], tally);
      }
    });
  }
  for (auto at = started + 10s; at < until + 10s; at += 10s) {
    std::this_thread::sleep_until(std::min(at, until));
    const ProcessStats stats = system.Stats();
    std::cout << fmt::format("{} {:>4} s: rss {} KiB, descriptors {}, threads {}, {} served", phase,
                             std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::steady_clock::now() - started)
                                 .count(),
                             stats.rss_kib, stats.descriptors, stats.threads, tally.total_served())
              << std::endl;
  }
}

// Once the traffic stopped: no load running, ydb-lite idle, and the service's holdings.
ProcessStats settled(System& system) {
  EXPECT_TRUE(Eventually(
      [&] { return e2e::MetricValue(system.Metrics(), "ydb_loads_in_progress").value_or(-1) == 0; },
      30s))
      << "a producer is still running";
  EXPECT_TRUE(e2e::WaitLiteIdle(system.lite(), 30s)) << system.lite().Stderr();
  return system.Stats();
}

int soakSeconds() {
  const char* configured = std::getenv("RV_SOAK_SECONDS");
  return configured ? std::atoi(configured) : 60;
}

TEST(SoakTest, MixedTrafficLeavesMemoryDescriptorsAndThreadsFlat) {
  System system({.lite_args = {"--generate", "big/rows:" + std::to_string(kRows), "--rows-per-part",
                               "1000"}});
  Tally warm_tally;
  traffic(system, warm_tally, std::chrono::steady_clock::now() + 15s, "warm-up");
  const ProcessStats baseline = settled(system);
  std::cout << "warm-up " << warm_tally.Report() << std::endl;

  Tally tally;
  traffic(system, tally, std::chrono::steady_clock::now() + std::chrono::seconds(soakSeconds()),
          "soak");
  ProcessStats after = settled(system);
  EXPECT_TRUE(Eventually(
      [&] {
        after = system.Stats();
        return after.threads <= baseline.threads && after.descriptors <= baseline.descriptors &&
               (!faults::kMemoryBoundsHold || after.rss_kib <= baseline.rss_kib * 11 / 10);
      },
      30s));
  std::cout << fmt::format(
                   "soak: {} s; {}\nsettled: rss {} -> {} KiB, descriptors {} -> {}, threads {} "
                   "-> {}",
                   soakSeconds(), tally.Report(), baseline.rss_kib, after.rss_kib,
                   baseline.descriptors, after.descriptors, baseline.threads, after.threads)
            << std::endl;
  EXPECT_TRUE(warm_tally.errors().empty()) << warm_tally.Report();
  EXPECT_TRUE(tally.errors().empty()) << tally.Report();
  EXPECT_LE(after.threads, baseline.threads);
  EXPECT_LE(after.descriptors, baseline.descriptors);
  if (faults::kMemoryBoundsHold) {
    EXPECT_LE(after.rss_kib, baseline.rss_kib * 11 / 10);
  }
}

}  // namespace
}  // namespace tests::soak
