#include "base/http/worker_pool.h"

namespace base::http {

WorkerPool::WorkerPool(size_t max_threads, std::chrono::seconds idle_retire)
    : max_threads_(max_threads), idle_retire_(idle_retire) {}

WorkerPool::~WorkerPool() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.NotifyAll();
  std::list<std::thread> retired;
  {
    MutexLock lock(mu_);
    // Every worker moves itself to the retired list when it leaves its loop.
    exited_.Wait(mu_, [this]() REQUIRES(mu_) { return threads_.empty(); });
    retired.swap(retired_);
  }
  for (auto& thread : retired) thread.join();
}

void WorkerPool::Submit(std::function<void()> task) {
  MutexLock lock(mu_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_.size() >= max_threads_) {
    cv_.NotifyOne();
    return;
  }
  threads_.emplace_front();
  auto self = threads_.begin();
  *self = std::thread([this, self] { work(self); });
}

size_t WorkerPool::WaitUntilIdle(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  idle_now_.WaitUntil(mu_, deadline,
                      [this]() REQUIRES(mu_) { return running_ == 0 && tasks_.empty(); });
  return running_ + tasks_.size();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    const bool has_task =
        cv_.WaitFor(mu_, idle_retire_, [this]() REQUIRES(mu_) { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!has_task || (stop_ && tasks_.empty())) break;
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.Unlock();
    task();
    task = nullptr;  // destroy captures outside the lock
    lock.Lock();
    --running_;
    if (running_ == 0 && tasks_.empty()) idle_now_.NotifyAll();
  }
  // Hand our own thread object to the retired list and join those retired before us, off the
  // lock: Submit runs on I/O threads and must not wait for a thread to end. The destructor joins
  // the last one.
  std::list<std::thread> earlier;
  earlier.swap(retired_);
  retired_.splice(retired_.end(), threads_, self);
  exited_.NotifyAll();
  lock.Unlock();
  for (auto& thread : earlier) thread.join();
}

}  // namespace base::http
