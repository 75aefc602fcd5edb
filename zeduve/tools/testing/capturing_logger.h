// A logger for tests that keeps every record with its level and the trace identifier of its
// context.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "zeduve/tools/logger.h"

namespace zeduve::tools::testing {

struct LoggedRecord {
  Level level;
  std::string message;
  std::string trace_id;  // 32 hexadecimal digits; zeros without a span
};

class CapturingLogger final : public Logger {
 public:
  void LogWithCtx(const base::Context& ctx, Level level, std::string message) override;

  std::vector<LoggedRecord> Records() const;
  // The records whose message contains `part`.
  std::vector<LoggedRecord> Matching(std::string_view part) const;
  void Clear();
  // The records once at least `count` have arrived, or when `limit` has passed: for records
  // written from another thread.
  std::vector<LoggedRecord> WaitFor(
      size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar arrived_;
  std::vector<LoggedRecord> records_ GUARDED_BY(mu_);
};

}  // namespace zeduve::tools::testing
