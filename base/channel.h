// An unbuffered channel: a send completes only when a receiver has taken the value. Both ends
// give up when their context ends, so a producer and a consumer joined by a channel never outlive
// the request that started them.
#pragma once

#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base {

// The error of a receive on a closed channel with no value left, and of a send on a closed one.
const Error& ChannelClosed();

template <class T>
class Channel {
 public:
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until a receiver takes `value`. Returns the context's error when it ends first (the
  // value is then withdrawn), or `ChannelClosed()`.
  Error Send(const Context& ctx, T value) {
    DoneCallback wake = ctx.OnDone([this] { wakeAll(); });
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !slot_ || closed_ || ctx.Done(); });
    if (closed_) return ChannelClosed();
    if (ctx.Done()) return ctx.Err();
    slot_.emplace(std::move(value));
    const uint64_t ticket = ++offered_;
    cv_.NotifyAll();
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return taken_ >= ticket || ctx.Done(); });
    if (taken_ >= ticket) return {};
    slot_.reset();  // nobody took it: withdraw, so no receiver sees a value whose send failed
    --offered_;
    cv_.NotifyAll();
    return ctx.Err();
  }

  // Blocks until a sender offers a value. Fails with the context's error or `ChannelClosed()`.
  Result<T> Receive(const Context& ctx) {
    DoneCallback wake = ctx.OnDone([this] { wakeAll(); });
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return slot_ || closed_ || ctx.Done(); });
    if (ctx.Done()) return Fail(ctx.Err());
    if (!slot_) return Fail(ChannelClosed());
    T value = std::move(*slot_);
    slot_.reset();
    ++taken_;
    cv_.NotifyAll();
    return value;
  }

  // Wakes every waiter; later sends fail and receives fail once no value is pending.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.NotifyAll();
  }

 private:
  // Under the lock, so that a waiter cannot miss it between checking its condition and waiting.
  void wakeAll() {
    MutexLock lock(mu_);
    cv_.NotifyAll();
  }

  Mutex mu_;
  CondVar cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);
  uint64_t offered_ GUARDED_BY(mu_) = 0;
  uint64_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace base
