// What the fault tests share: a health check watched while a fault runs, loads started and read
// chunk by chunk, and the check that nothing a request started is left behind.
#pragma once

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/stack.h"
#include "tests/testing/eventually.h"

namespace tests::faults {

using e2e::ProcessStats;
using e2e::System;
using tests::testing::Eventually;

// Asks for the health check on a new connection every 50 ms until destroyed, counting the
// answers and the failures; "answers" means 200 within the client's limit of 5 s.
class HealthWatch {
 public:
  explicit HealthWatch(uint16_t port);
  int answered() const { return answered_; }
  int failed() const { return failed_; }

 private:
  std::atomic<int> answered_{0};
  std::atomic<int> failed_{0};
  std::jthread thread_;
};

// A load read to its end: its records, and whether the stream broke off inside one.
struct Stream {
  int status = 0;
  std::vector<boost::json::value> records;
  bool cut = false;
};

// Sends a load-data request for `sql` in chunks of `limit` rows on a new connection.
std::unique_ptr<base::http::testing::TestClient> StartLoad(System& system, const std::string& sql,
                                                           int limit);
// Reads the answer of `StartLoad` to its end; `after_chunk` is told the number of each chunk read.
Stream ReadLoad(base::http::testing::TestClient& client,
                const std::function<void(int)>& after_chunk = {});

// The ids of the rows of every record, in stream order.
std::vector<uint64_t> RowIds(const std::vector<boost::json::value>& records);

// Whether bounds on the service's resident memory can be checked: a sanitizer build (whose
// service binary is built alike) keeps freed memory in quarantine and maps shadow memory, so
// there its figures are only printed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryBoundsHold = false;
#else
inline constexpr bool kMemoryBoundsHold = true;
#endif

// Runs `warm_loads` small loads at once, so that the pools the service grows on demand (HTTP
// workers, gRPC's threads) have their working size before a baseline is taken.
ProcessStats WarmBaseline(System& system, int warm_loads = 4);

// Everything a load or request may have left running is gone: no load in progress, ydb-lite
// sees no session and no query (unless it is gone), and the service holds no more threads and
// descriptors than at `baseline` (idle workers and channels may have retired meanwhile, never
// grown).
void ExpectNothingLeftBehind(System& system, const ProcessStats& baseline, bool lite_alive = true);

// A process's threads counted by name (" default-executox4 ruzovezu-vodx13"), and its descriptors
// by what they refer to (" socket:x12 pipe:x2 /dev/null:x1"): what grew tells who holds it.
std::string ThreadNames(pid_t pid);
std::string DescriptorKinds(pid_t pid);

// The body of a request that carries only the connection fields, or those and one SQL query.
std::string ConnectBody(const std::string& fields);
std::string QueryBody(const std::string& fields, const std::string& sql,
                      const std::string& extra_members = "");

}  // namespace tests::faults
