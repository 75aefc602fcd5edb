// Threads for blocking handlers. A task always gets a thread at once: an idle worker if there is
// one, a new one otherwise (up to a limit, then it queues). Idle workers retire after a while, so a
// burst leaves no threads behind; the destructor joins them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <thread>

#include "base/mutex.h"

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
  Mutex mu_;
  CondVar cv_;        // a task is waiting, or the pool stops
  CondVar exited_;    // a worker left its loop
  CondVar idle_now_;  // nothing runs or waits
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::list<std::thread> threads_ GUARDED_BY(mu_);
  std::list<std::thread> retired_ GUARDED_BY(mu_);  // ended, to be joined
  size_t idle_ GUARDED_BY(mu_) = 0;
  size_t running_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace base::http
