// A logger for tests that keeps every record with its level and the trace identifier of its
// context.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/trace/trace.h"
#include "zeduve/tools/logger.h"

namespace tools::fakes {

struct LoggedRecord {
  zeduve::tools::Level level;
  std::string message;
  std::string trace_id;  // 32 hexadecimal digits; zeros without a span
};

class CapturingLogger final : public zeduve::tools::Logger {
 public:
  void LogWithCtx(const base::Context& ctx, zeduve::tools::Level level,
                  std::string message) override {
    std::lock_guard lock(mu_);
    records_.push_back({level, std::move(message), base::trace::TraceIdFromContext(ctx).Hex()});
  }

  std::vector<LoggedRecord> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // The records whose message contains `part`.
  std::vector<LoggedRecord> Matching(std::string_view part) const {
    std::lock_guard lock(mu_);
    std::vector<LoggedRecord> out;
    for (const auto& record : records_) {
      if (record.message.find(part) != std::string::npos) out.push_back(record);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoggedRecord> records_;
};

}  // namespace tools::fakes
