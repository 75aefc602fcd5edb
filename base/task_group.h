// A group of tasks sharing one context that ends with the parent, or as soon as one task fails
// or aborts (throws). `Wait` joins every task and returns the first error.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent);
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Cancels the group context and joins the tasks.
  ~TaskGroup();

  // The group context; pass it to the tasks and to whatever must stop with them.
  const Context& context() const { return ctx_; }

  // Starts `task` on its own thread. An error return cancels the group context and is the one
  // `Wait` returns if it is the first; an exception cancels the group context and is contained.
  void Go(std::function<Error(const Context&)> task);

  // Joins every task started so far; returns the first error. Call from one thread.
  Error Wait();

 private:
  Context ctx_;
  Canceler cancel_;
  Mutex mu_;
  Error first_error_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace base
