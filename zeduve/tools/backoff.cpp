#include "zeduve/tools/backoff.h"

#include <fmt/format.h>

#include <cmath>
#include <string>
#include <utility>

#include "base/duration.h"
#include "zeduve/tools/async_log.h"

namespace zeduve::tools {

sigmoidBackoff::sigmoidBackoff(double max_timeout_seconds)
    : max_timeout_(max_timeout_seconds), logger_(FallbackLogger()) {}

std::chrono::seconds sigmoidBackoff::NextWait() const {
  const double wait = max_timeout_ / (1 + std::exp(-c1_ * (attempts_ - c2_))) + 1;
  // Truncation toward zero keeps the plateau at the maximum itself, not the maximum plus one.
  return std::chrono::seconds(static_cast<int64_t>(wait));
}

base::Error sigmoidBackoff::BackoffRetry(const base::Context& ctx) {
  const std::chrono::seconds wait = NextWait();
  attempts_ += 1;
  // Announced on the logging thread: the wait never waits for the log call.
  if (logger_ && logger_->Enabled(Level::kInfo)) {
    LogAsync(logger_, Level::kInfo, ctx,
             fmt::format("Retrying in {}\n", base::FormatDuration(wait)));
  }
  const bool ended = sleeper_ ? sleeper_(ctx, wait) : ctx.WaitFor(wait);
  if (ended) {
    if (base::Error err = ctx.Err()) {
      return base::Wrap(std::move(err), "tools sigmoidBackoff BackoffRetry Done failed");
    }
  }
  return {};
}

BackoffOption BackoffWithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](sigmoidBackoff& backoff) { backoff.logger_ = logger; };
}

BackoffOption BackoffWithSleeper(BackoffSleeper sleeper) {
  return [sleeper = std::move(sleeper)](sigmoidBackoff& backoff) { backoff.sleeper_ = sleeper; };
}

}  // namespace zeduve::tools
