#include "base/task_group.h"

namespace base {

TaskGroup::TaskGroup(const Context& parent) { std::tie(ctx_, cancel_) = WithCancel(parent); }

TaskGroup::~TaskGroup() {
  cancel_();
  // Joins the tasks. Their first error is for a caller of Wait; a destructor has none to tell.
  (void)Wait();
}

void TaskGroup::Go(std::function<Error(const Context&)> task) {
  MutexLock lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
    Error err;
    try {
      err = task(ctx_);
    } catch (...) {
      cancel_.Cancel(Error::New("task group: a task ended abnormally"));
      return;
    }
    if (err) {
      {
        MutexLock first_error_lock(mu_);
        if (!first_error_) first_error_ = err;
      }
      cancel_.Cancel(err);
    }
  });
}

Error TaskGroup::Wait() {
  // A task may start another task while we join, so join until no thread is left.
  for (;;) {
    std::vector<std::thread> threads;
    {
      MutexLock lock(mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& thread : threads) thread.join();
  }
  MutexLock lock(mu_);
  return first_error_;
}

}  // namespace base
