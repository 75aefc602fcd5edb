#include "zeduve/tools/async_log.h"

#include <deque>
#include <thread>
#include <utility>

#include "base/mutex.h"

namespace zeduve::tools {
namespace {

// One thread for the whole process, started on first use, rather than a thread per record.
class AsyncLogThread {
 public:
  static constexpr size_t kCapacity = 4096;

  ~AsyncLogThread() {
    std::thread thread;
    {
      base::MutexLock lock(mu_);
      stopping_ = true;
      thread = std::move(thread_);
    }
    cv_.NotifyOne();
    if (thread.joinable()) thread.join();
  }

  void Post(std::shared_ptr<Logger> logger, Level level, base::Context ctx, std::string message) {
    {
      base::MutexLock lock(mu_);
      if (stopping_ || queue_.size() >= kCapacity) return;
      queue_.push_back({std::move(logger), level, std::move(ctx), std::move(message)});
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    cv_.NotifyOne();
  }

 private:
  struct Item {
    std::shared_ptr<Logger> logger;
    Level level;
    base::Context ctx;
    std::string message;
  };

  void run() {
    base::MutexLock lock(mu_);
    while (true) {
      cv_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, with everything written
      Item item = std::move(queue_.front());
      queue_.pop_front();
      lock.Unlock();
      item.logger->LogWithCtx(item.ctx, item.level, std::move(item.message));
      item = {};  // release the logger and the context outside the lock
      lock.Lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Item> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first `Post`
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
