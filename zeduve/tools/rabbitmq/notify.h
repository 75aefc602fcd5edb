// One-shot notification queues: a queue receives at most one optional error and is then closed.
//
// The broker connection, the reconnecting connection and their subscribers tell each other about
// closes and reconnections through them. An offer never waits: it lands when the queue has room
// or a receiver is waiting on it (capacity 0), and is lost otherwise. A receiver that finds the
// queue closed reads no error. `Select` waits on several queues at once.
#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace zeduve::tools::rabbitmq {

class NotifyQueue {
 public:
  explicit NotifyQueue(size_t capacity = 1) : capacity_(capacity) {}
  NotifyQueue(const NotifyQueue&) = delete;
  NotifyQueue& operator=(const NotifyQueue&) = delete;

  // Hands `err` (possibly empty) over without waiting; false when it was lost or the queue is
  // closed.
  bool Offer(base::Error err);
  // Wakes receivers; values already offered can still be read. Idempotent.
  void Close();
  // Waits for a value or the close and returns it (empty for the close); nullopt when `ctx` ended
  // first.
  std::optional<base::Error> Receive(const base::Context& ctx);

  struct Waiter;

 private:
  friend std::optional<std::pair<size_t, base::Error>> Select(
      const base::Context& ctx, std::initializer_list<NotifyQueue*> queues);

  // Takes a value or the close; false when neither is there.
  bool takeLocked(base::Error& out) REQUIRES(mu_);

  const size_t capacity_;
  base::Mutex mu_;
  std::deque<base::Error> values_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<Waiter>> waiters_ GUARDED_BY(mu_);
};

// Waits until one of `queues` holds a value or is closed, takes it and returns the queue's index
// with the value (empty for a close). Earlier queues win when several are ready. nullopt when
// `ctx` ends first.
std::optional<std::pair<size_t, base::Error>> Select(const base::Context& ctx,
                                                     std::initializer_list<NotifyQueue*> queues);

}  // namespace zeduve::tools::rabbitmq
