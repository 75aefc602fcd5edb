// Locks that clang's thread-safety analysis understands (base/thread_annotations.h): declare what
// a lock guards, and `scripts/check-style` refuses code that touches it without the lock.
//
//   class Queue {
//    public:
//     void Push(int v) EXCLUDES(mu_) {
//       base::MutexLock lock(mu_);
//       items_.push_back(v);
//       ready_.NotifyOne();
//     }
//     int Pop() EXCLUDES(mu_) {
//       base::MutexLock lock(mu_);
//       ready_.Wait(mu_, [&]() REQUIRES(mu_) { return !items_.empty(); });
//       return takeFront();
//     }
//
//    private:
//     int takeFront() REQUIRES(mu_);
//
//     base::Mutex mu_;
//     base::CondVar ready_;
//     std::deque<int> items_ GUARDED_BY(mu_);
//   };
//
// A predicate handed to a wait runs with the lock held, which the analysis cannot see from the
// lambda alone: the lambda says so with REQUIRES.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/thread_annotations.h"

namespace base {

// std::mutex, annotated. Hold it through a MutexLock.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction. `Unlock` lets go early (to call out without
// the lock, say) and `Lock` takes it again; the destructor lets go only of a lock still held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_.Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_.Lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// std::condition_variable for a Mutex. Every wait needs the mutex held; it lets go of it while it
// waits and holds it again when it returns. Waits may wake spuriously: the forms without a
// predicate belong in a loop that checks the condition.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex& mu) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.native);
  }
  // Until `done()` is true.
  template <class Predicate>
  void Wait(Mutex& mu, Predicate done) REQUIRES(mu) {
    Adopted lock(mu);
    cv_.wait(lock.native, std::move(done));
  }
  // False when `deadline` passed first.
  template <class Clock, class Duration>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.native, deadline) == std::cv_status::no_timeout;
  }
  // Until `done()` is true or `deadline` passes; returns `done()`.
  template <class Clock, class Duration, class Predicate>
  bool WaitUntil(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                 Predicate done) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_until(lock.native, deadline, std::move(done));
  }
  // False when `timeout` passed first.
  template <class Rep, class Period>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout) REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.native, timeout) == std::cv_status::no_timeout;
  }
  // Until `done()` is true or `timeout` passes; returns `done()`.
  template <class Rep, class Period, class Predicate>
  bool WaitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate done)
      REQUIRES(mu) {
    Adopted lock(mu);
    return cv_.wait_for(lock.native, timeout, std::move(done));
  }

  void NotifyOne() noexcept { cv_.notify_one(); }
  void NotifyAll() noexcept { cv_.notify_all(); }

 private:
  // The held mutex as the std::unique_lock that the standard waits take, given back still held:
  // the caller's MutexLock goes on owning it.
  struct Adopted {
    explicit Adopted(Mutex& mu) : native(mu.mu_, std::adopt_lock) {}
    ~Adopted() { native.release(); }
    Adopted(const Adopted&) = delete;
    Adopted& operator=(const Adopted&) = delete;
    std::unique_lock<std::mutex> native;
  };

  std::condition_variable cv_;
};

// std::shared_mutex, annotated: writers hold it through a WriterLock, readers through a
// ReaderLock.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace base
