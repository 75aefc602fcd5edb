/*
 * Keeps log records in memory under one mutex, so that code under test may log from other threads
 * while the test reads. The readers return copies, which later logging or Clear does not change.
 */
#include "zeduve/tools/testing/capturing_logger.h"

#include <utility>

#include "base/trace/trace.h"

namespace zeduve::tools::testing {

void CapturingLogger::LogWithCtx(const base::Context& ctx, Level level, std::string message) {
  base::MutexLock lock(mu_);
  records_.push_back({level, std::move(message), base::trace::TraceIdFromContext(ctx).Hex()});
  arrived_.NotifyAll();
}

std::vector<LoggedRecord> CapturingLogger::Records() const {
  base::MutexLock lock(mu_);
  return records_;
}

std::vector<LoggedRecord> CapturingLogger::Matching(std::string_view part) const {
  base::MutexLock lock(mu_);
  std::vector<LoggedRecord> out;
  for (const auto& record : records_) {
    if (record.message.find(part) != std::string::npos) out.push_back(record);
  }
  return out;
}

void CapturingLogger::Clear() {
  base::MutexLock lock(mu_);
  records_.clear();
}

// `count` is compared with all records held since the last Clear, not with new ones. After a
// timeout the result may be shorter, so callers must check its size.
std::vector<LoggedRecord> CapturingLogger::WaitFor(size_t count,
                                                   std::chrono::milliseconds limit) const {
  base::MutexLock lock(mu_);
  arrived_.WaitFor(mu_, limit, [&]() REQUIRES(mu_) { return records_.size() >= count; });
  return records_;
}

}  // namespace zeduve::tools::testing
