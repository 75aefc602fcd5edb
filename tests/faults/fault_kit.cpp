/*
 * Drives a running service over HTTP and observes it from outside, through its metrics, its
 * process figures and /proc. A test takes its figures with WarmBaseline, starts loads with
 * StartLoad and drains them with ReadLoad, then passes the same figures to
 * ExpectNothingLeftBehind, which polls until the service is back within them. Clients should be
 * gone before that last check, because a connection still open can hold a descriptor in the
 * service.
 */
#include "tests/faults/fault_kit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>

namespace tests::faults {

using namespace std::chrono_literals;
namespace json = boost::json;

// The thread is the last member, so the counters exist before it starts, and destruction stops and
// joins it before they go.
HealthWatch::HealthWatch(uint16_t port)
    : thread_([this, port](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
          try {
            base::http::testing::TestClient client(port, 5s);
            auto answer = client.Do("GET", "/api/health-check");
            (answer && answer->status == 200 ? answered_ : failed_)++;
          } catch (const std::exception&) {
            // An exception leaving the thread function would end the test process through
            // std::terminate, so it counts as a failure instead.
            ++failed_;
          }
          std::this_thread::sleep_for(50ms);
        }
      }) {}

std::unique_ptr<base::http::testing::TestClient> StartLoad(System& system, const std::string& sql,
                                                           int limit) {
  auto client = std::make_unique<base::http::testing::TestClient>(system.service().port(), 30s);
  // A true result means an error. The expectation is not fatal, so the client is returned even
  // when sending failed.
  EXPECT_FALSE(client->Send("POST", "/api/v1/load-data", e2e::LoadBody(system.Fields(), sql, limit),
                            "Content-Type: application/json\r\n"));
  return client;
}

// Without a readable header the stream comes back with status 0 and no records.
Stream ReadLoad(base::http::testing::TestClient& client,
                const std::function<void(int)>& after_chunk) {
  Stream stream;
  auto head = client.ReadHeader();
  if (!head) return stream;
  stream.status = head->status;
  std::string body;
  // Chunks are numbered from 1, and the cap ends a stream that would never stop.
  for (int chunks = 1; chunks < 100000; ++chunks) {
    auto chunk = client.ReadChunk();
    // An error and the regular end both stop the loop; what arrived before is still parsed below.
    if (!chunk || !chunk->has_value()) break;
    body += **chunk;
    if (after_chunk) after_chunk(chunks);
  }
  stream.records = e2e::Records(body, &stream.cut);
  return stream;
}

std::vector<uint64_t> RowIds(const std::vector<json::value>& records) {
  std::vector<uint64_t> ids;
  for (const auto& record : records) {
    const auto& data = record.at("data");
    // Records whose data is not an array, such as one carrying no rows, add no ids.
    if (!data.is_array()) continue;
    for (const auto& row : data.as_array()) ids.push_back(row.at("id").to_number<uint64_t>());
  }
  return ids;
}

ProcessStats WarmBaseline(System& system, int warm_loads) {
  std::vector<std::jthread> loads;
  for (int i = 0; i < warm_loads; ++i) {
    loads.emplace_back([&system] {
      auto client = StartLoad(system, "SELECT * FROM `big/rows` WHERE id <= 300", 100);
      (void)ReadLoad(*client);
    });
  }
  // Clearing joins the threads, so every load has ended before the figures are taken.
  loads.clear();
  EXPECT_TRUE(e2e::WaitLiteIdle(system.lite(), 15s));
  return system.Stats();
}

std::string ThreadNames(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  std::string out;
  for (const auto& [name, count] : names) out += fmt::format(" {}x{}", name, count);
  return out;
}

std::string DescriptorKinds(pid_t pid) {
  std::map<std::string, int> kinds;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A descriptor may close between listing and reading; a separate error code keeps that from
    // ending the loop.
    std::error_code unreadable;
    std::string target = std::filesystem::read_symlink(it->path(), unreadable).string();
    // For anon_inode:[eventpoll] the brackets hold the kind itself, so that target stays whole.
    if (const size_t bracket = target.find(":[");
        bracket != std::string::npos && !target.starts_with("anon_inode")) {
      target.resize(bracket);  // socket:[1234] and pipe:[1234] by kind only
    }
    ++kinds[target];
  }
  std::string out;
  for (const auto& [kind, count] : kinds) out += fmt::format(" {}x{}", kind, count);
  return out;
}

void ExpectNothingLeftBehind(System& system, const ProcessStats& baseline, bool lite_alive) {
  EXPECT_TRUE(Eventually([&] {
    // A missing metric becomes -1, so it cannot pass for zero.
    return e2e::MetricValue(system.Metrics(), "ydb_loads_in_progress").value_or(-1) == 0;
  })) << "a producer is still running";
  EXPECT_TRUE(Eventually([&] {
    return e2e::MetricValue(system.Metrics(), "ydb_connections_open").value_or(-1) == 0;
  })) << "a YDB connection is still open";
  if (lite_alive) {
    EXPECT_TRUE(e2e::WaitLiteIdle(system.lite(), 15s)) << system.lite().Stderr();
  }
  // A burst may have needed more HTTP workers than the baseline had; idle ones retire after 30 s.
  // gRPC's own pools run while its library is in use and end shortly after the last channel and
  // the connections it was closing are gone.
  const pid_t pid = system.service().process().pid();
  // Declared outside the lambda so that the failure message shows the last sample.
  ProcessStats now;
  EXPECT_TRUE(Eventually(
      [&] {
        now = system.Stats();
        // All three bounds must hold in one sample: with 20 threads at baseline, 18 passes and 21
        // keeps polling.
        return now.threads <= baseline.threads && now.library_threads <= baseline.library_threads &&
               now.descriptors <= baseline.descriptors;
      },
      std::chrono::seconds(45)))
      << "threads " << now.threads << " (were " << baseline.threads << ", gRPC's "
      << now.library_threads << " were " << baseline.library_threads << "), descriptors "
      << now.descriptors << " (were " << baseline.descriptors
      << "); threads by name:" << ThreadNames(pid)
      << "; descriptors by kind:" << DescriptorKinds(pid);
}

std::string ConnectBody(const std::string& fields) {
  return fmt::format(R"({{"connect_fields":{}}})", fields);
}

// The fields must already be JSON, and extra members must start with a comma, as in ,"limit":5,
// since both are pasted in unchanged.
std::string QueryBody(const std::string& fields, const std::string& sql,
                      const std::string& extra_members) {
  // Serializing the query escapes quotes and backslashes in the SQL.
  const json::array query{json::object{{"name", "sql"}, {"value", sql}}};
  return fmt::format(R"({{"connect_fields":{},"query_fields":{}{}}})", fields,
                     json::serialize(query), extra_members);
}

}  // namespace tests::faults
