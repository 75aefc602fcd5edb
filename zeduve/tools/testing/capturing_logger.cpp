#include "zeduve/tools/testing/capturing_logger.h"

#include <utility>

#include "base/trace/trace.h"

namespace zeduve::tools::testing {

void CapturingLogger::LogWithCtx(const base::Context& ctx, Level level, std::string message) {
  std::lock_guard lock(mu_);
  records_.push_back({level, std::move(message), base::trace::TraceIdFromContext(ctx).Hex()});
  arrived_.notify_all();
}

std::vector<LoggedRecord> CapturingLogger::Records() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<LoggedRecord> CapturingLogger::Matching(std::string_view part) const {
  std::lock_guard lock(mu_);
  std::vector<LoggedRecord> out;
  for (const auto& record : records_) {
    if (record.message.find(part) != std::string::npos) out.push_back(record);
  }
  return out;
}

void CapturingLogger::Clear() {
  std::lock_guard lock(mu_);
  records_.clear();
}

std::vector<LoggedRecord> CapturingLogger::WaitFor(size_t count,
                                                   std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  arrived_.wait_for(lock, limit, [&] { return records_.size() >= count; });
  return records_;
}

}  // namespace zeduve::tools::testing
