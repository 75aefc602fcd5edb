// Threads for blocking handlers. A task always gets a thread at once: an idle worker if there is
// one, a new one otherwise (up to a limit, then it queues). Idle workers retire after a while, so a
// burst leaves no threads behind; the destructor joins them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace base::http {

class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads = 4096,
                      std::chrono::seconds idle_retire = std::chrono::seconds(30));
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  void Submit(std::function<void()> task);

  // Waits until no task runs or waits, or `deadline` passes; returns the tasks still running or
  // waiting then (0 when the pool is idle).
  size_t WaitUntilIdle(std::chrono::steady_clock::time_point deadline);

 private:
  void work(std::list<std::thread>::iterator self);

  const size_t max_threads_;
  const std::chrono::seconds idle_retire_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_;
  std::condition_variable idle_now_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::thread> threads_;
  std::list<std::thread> retired_;
  size_t idle_ = 0;
  size_t running_ = 0;
  bool stop_ = false;
};

}  // namespace base::http
