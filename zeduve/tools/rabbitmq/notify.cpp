/*
 * Implements the queues and the wait over several of them. Select registers one shared waiter with
 * each queue, scans them in order and sleeps until Offer, Close or the end of the context signals
 * it, then scans again. Receive is a Select over a single queue. Queue locks and the waiter's lock
 * are never held together, so no lock order has to be kept.
 */
#include "zeduve/tools/rabbitmq/notify.h"

#include <algorithm>

namespace zeduve::tools::rabbitmq {

// One per Select call, shared with the queues and the context callback, so a signal sent after
// Select has returned still finds a live object.
struct NotifyQueue::Waiter {
  base::Mutex mu;
  base::CondVar cv;
  bool signaled GUARDED_BY(mu) = false;

  void Signal() {
    {
      base::MutexLock lock(mu);
      signaled = true;
    }
    cv.NotifyAll();
  }
};

bool NotifyQueue::Offer(base::Error err) {
  std::vector<std::shared_ptr<Waiter>> to_wake;
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    // Without room, the value still lands when a receiver is waiting right now: it takes it.
    const bool receiver_waiting = !waiters_.empty() && values_.empty();
    // With capacity 0 and a waiter, the first offer lands although 0 >= 0; a second one before the
    // value is taken is refused, because values_ is no longer empty.
    if (values_.size() >= capacity_ && !receiver_waiting) return false;
    values_.push_back(std::move(err));
    to_wake = waiters_;
  }
  for (auto& waiter : to_wake) waiter->Signal();
  return true;
}

void NotifyQueue::Close() {
  std::vector<std::shared_ptr<Waiter>> to_wake;
  {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    to_wake = waiters_;
  }
  for (auto& waiter : to_wake) waiter->Signal();
}

bool NotifyQueue::takeLocked(base::Error& out) {
  // Values go before the close, so one offered earlier is still delivered.
  if (!values_.empty()) {
    out = std::move(values_.front());
    values_.pop_front();
    return true;
  }
  if (closed_) {
    out = {};
    return true;
  }
  return false;
}

std::optional<base::Error> NotifyQueue::Receive(const base::Context& ctx) {
  auto result = Select(ctx, {this});
  if (!result) return std::nullopt;
  return std::move(result->second);
}

std::optional<std::pair<size_t, base::Error>> Select(const base::Context& ctx,
                                                     std::initializer_list<NotifyQueue*> queues) {
  auto waiter = std::make_shared<NotifyQueue::Waiter>();
  for (NotifyQueue* queue : queues) {
    base::MutexLock lock(queue->mu_);
    queue->waiters_.push_back(waiter);
  }
  base::DoneCallback wake = ctx.OnDone([waiter] { waiter->Signal(); });
  std::optional<std::pair<size_t, base::Error>> result;
  while (!result) {
    {
      base::MutexLock lock(waiter->mu);
      // Cleared before the scan: a signal arriving during it stays set and the wait below returns
      // at once. Clearing afterwards would lose that wake-up.
      waiter->signaled = false;
    }
    size_t index = 0;
    for (NotifyQueue* queue : queues) {
      base::Error value;
      base::MutexLock lock(queue->mu_);
      if (queue->takeLocked(value)) {
        result.emplace(index, std::move(value));
        break;
      }
      ++index;
    }
    // Tested after the scan, so a value that is already there wins over an ended context.
    if (result || ctx.Done()) break;
    base::MutexLock lock(waiter->mu);
    waiter->cv.Wait(waiter->mu, [&]() REQUIRES(waiter->mu) { return waiter->signaled; });
  }
  for (NotifyQueue* queue : queues) {
    base::MutexLock lock(queue->mu_);
    auto& list = queue->waiters_;
    list.erase(std::remove(list.begin(), list.end(), waiter), list.end());
  }
  return result;
}

}  // namespace zeduve::tools::rabbitmq
