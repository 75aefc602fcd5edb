#include "zeduve/tools/backoff.h"

#include <fmt/format.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/duration.h"

namespace zeduve::tools {
namespace {

// Hands the backoff's announcements to their loggers on one background thread, so that a wait
// never waits for a log call and no thread is started per announcement. The queue is bounded: an
// announcement that finds it full is dropped, since it only tells of a wait that happens anyway.
class Announcer {
 public:
  static constexpr size_t kCapacity = 256;

  ~Announcer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Post(std::shared_ptr<Logger> logger, base::Context ctx, std::string message) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= kCapacity) return;
      queue_.push_back({std::move(logger), std::move(ctx), std::move(message)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::shared_ptr<Logger> logger;
    base::Context ctx;
    std::string message;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with everything announced
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item.logger->InfofWithCtx(item.ctx, "{}", item.message);
      item = {};  // release the logger and the context outside the lock
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

Announcer& announcer() {
  static Announcer instance;
  return instance;
}

}  // namespace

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
  if (logger_) {
    announcer().Post(logger_, ctx, fmt::format("Retrying in {}\n", base::FormatDuration(wait)));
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
