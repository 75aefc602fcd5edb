// Fault injection for tests of clients: failing result parts, slow parts, dropped streams and
// refused sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tools::ydb_lite {

struct FaultOptions {
  // Replace the Nth result part (1-based, counted over all result sets of a query) by a part
  // carrying `fail_status`, then end the stream. 0 disables.
  int64_t fail_part = 0;
  int fail_status = 400050;  // UNAVAILABLE
  // How many queries the part failure hits before queries run normally again; 0 = all.
  int64_t fail_queries = 0;
  // How many queries run normally before the part failure starts hitting them.
  int64_t fail_skip_queries = 0;
  // Sleep before each result part.
  int64_t part_delay_ms = 0;
  // After N parts end the ExecuteQuery stream with the gRPC status UNAVAILABLE. 0 disables.
  int64_t drop_after_parts = 0;
  // Answer CreateSession (query and table service) with this YDB status. 0 disables.
  int refuse_sessions_status = 0;
  // Tables (paths relative to the database) whose description fails with SCHEME_ERROR, as
  // a table dropped between listing and describing would.
  std::vector<std::string> undescribable;
};

// The decision for one query, taken when it starts.
class FaultPlan {
 public:
  FaultPlan(const FaultOptions& options, std::atomic<int64_t>& failed_queries) : options_(options) {
    if (options.fail_part > 0) {
      const int64_t index = failed_queries.fetch_add(1) - options.fail_skip_queries;
      fail_ = index >= 0 && (options.fail_queries == 0 || index < options.fail_queries);
    }
  }

  // Whether part number `n` (1-based) must be replaced by a failure.
  bool FailsPart(int64_t n) const { return fail_ && n == options_.fail_part; }
  bool DropsAfter(int64_t n) const {
    return options_.drop_after_parts > 0 && n > options_.drop_after_parts;
  }
  int64_t delay_ms() const { return options_.part_delay_ms; }
  int fail_status() const { return options_.fail_status; }

 private:
  const FaultOptions& options_;
  bool fail_ = false;
};

}  // namespace tools::ydb_lite
