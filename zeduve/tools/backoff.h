// Waits between the attempts of a retry loop, along a sigmoid curve over the attempt count: about
// one second for the first ten attempts, a quick rise in the middle and a plateau at the maximum.
//
// The backoff only waits; the caller decides what to retry and when to stop. Each wait is
// announced ("Retrying in 5s") to a logger on the process's logging thread (async_log.h), so a slow
// logger never lengthens a wait.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "zeduve/tools/logger.h"

namespace zeduve::tools {

class Backoff {
 public:
  virtual ~Backoff() = default;
  // Waits once. Returns no error when the wait ran to its end, or the context's error wrapped with
  // "tools sigmoidBackoff BackoffRetry Done failed" as soon as the context ends first.
  virtual base::Error BackoffRetry(const base::Context& ctx) = 0;
};

// Waits up to `wait` or until `ctx` ends; returns true when the context ended. Tests replace it to
// check the waits without sleeping.
using BackoffSleeper = std::function<bool(const base::Context& ctx, std::chrono::seconds wait)>;

class sigmoidBackoff;
using BackoffOption = std::function<void(sigmoidBackoff&)>;

// The one implementation: wait = maxTimeout / (1 + e^(-c1 (attempts - c2))) + 1 seconds, truncated
// to whole seconds. One object serves one retry loop on one thread; it is not thread-safe.
class sigmoidBackoff final : public Backoff {
 public:
  explicit sigmoidBackoff(double max_timeout_seconds);
  base::Error BackoffRetry(const base::Context& ctx) override;

  // The wait of the next call, without making it.
  std::chrono::seconds NextWait() const;

 private:
  friend BackoffOption BackoffWithLogger(std::shared_ptr<Logger> logger);
  friend BackoffOption BackoffWithSleeper(BackoffSleeper sleeper);

  double attempts_ = 0;
  double max_timeout_;
  double c1_ = 0.5;
  double c2_ = 15;
  std::shared_ptr<Logger> logger_;
  BackoffSleeper sleeper_;
};

// Sets where the announcements go; an empty logger turns them off. The default is the fallback
// logger (standard error).
BackoffOption BackoffWithLogger(std::shared_ptr<Logger> logger);
// Replaces the wait itself (tests); an empty sleeper keeps the real wait on the context.
BackoffOption BackoffWithSleeper(BackoffSleeper sleeper);

// A new backoff with `max_timeout` (fractions of a second allowed) as the plateau; options apply
// in order after the defaults.
template <class... Options>
std::unique_ptr<Backoff> NewBackoff(std::chrono::nanoseconds max_timeout, Options&&... options) {
  // Whole seconds and the fraction apart, so that long timeouts keep their nanoseconds.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(max_timeout);
  const double seconds =
      static_cast<double>(whole.count()) + static_cast<double>((max_timeout - whole).count()) / 1e9;
  auto backoff = std::make_unique<sigmoidBackoff>(seconds);
  (BackoffOption(std::forward<Options>(options))(*backoff), ...);
  return backoff;
}

}  // namespace zeduve::tools
