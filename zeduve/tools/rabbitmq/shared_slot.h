// A shared pointer that one thread replaces while others read it.
//
// Used for the live broker connection and a publisher's current channel. A plain mutex rather
// than std::atomic<std::shared_ptr>: libstdc++ 12 implements the latter with a lock bit that the
// thread sanitizer does not understand, and these slots are read far less often than they would
// need to be for the difference to matter.
#pragma once

#include <memory>
#include <utility>

#include "base/mutex.h"

namespace zeduve::tools::rabbitmq {

template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<T> value = nullptr) : value_(std::move(value)) {}

  std::shared_ptr<T> load() const {
    base::MutexLock lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) {
    {
      base::MutexLock lock(mu_);
      value_.swap(value);
    }
    // `value` now holds the old pointer, released here outside the lock.
  }

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<T> value_ GUARDED_BY(mu_);
};

}  // namespace zeduve::tools::rabbitmq
