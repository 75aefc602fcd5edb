#include "zeduve/tools/async_log.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace zeduve::tools {
namespace {

// One thread for the whole process, started on first use, rather than a thread per record.
class AsyncLogThread {
 public:
  static constexpr size_t kCapacity = 4096;

  ~AsyncLogThread() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Post(std::shared_ptr<Logger> logger, Level level, base::Context ctx, std::string message) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= kCapacity) return;
      queue_.push_back({std::move(logger), level, std::move(ctx), std::move(message)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.notify_one();
  }

 private:
  struct Item {
    std::shared_ptr<Logger> logger;
    Level level;
    base::Context ctx;
    std::string message;
  };

  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with everything written
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      item.logger->LogWithCtx(item.ctx, item.level, std::move(item.message));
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

AsyncLogThread& logThread() {
  static AsyncLogThread instance;
  return instance;
}

}  // namespace

void LogAsync(std::shared_ptr<Logger> logger, Level level, base::Context ctx, std::string message) {
  if (!logger) return;
  logThread().Post(std::move(logger), level, std::move(ctx), std::move(message));
}

}  // namespace zeduve::tools
