// Context: cancellation, deadlines and request-scoped values, passed first to every operation that
// may block.
//
// A context is a cheap, copyable, immutable handle. Derived contexts end when their parent ends,
// when their own cancel function is called, or at their deadline. Blocking code either waits on
// the context (`WaitFor`, `Wait`) or registers a callback (`OnDone`) that wakes what it waits on:
// a condition variable, a gRPC call, a socket.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

using Clock = std::chrono::steady_clock;

// The errors `Context::Err` reports.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// A typed key for context values. Keys compare by address, so declare each one once, as an
// `inline const` object in the header of the component that owns the value.
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(const char* name) : name_(name) {}
  const char* name() const { return name_; }

 private:
  const char* name_;
};

namespace detail {
class CancelState;
struct ContextNode;
}  // namespace detail

// Unregisters an `OnDone` callback when destroyed. Destruction waits for the callback if it is
// running on another thread, so the callback may safely capture objects that outlive the handle.
class [[nodiscard]] DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(std::weak_ptr<detail::CancelState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  DoneCallback(DoneCallback&& other) noexcept { *this = std::move(other); }
  DoneCallback& operator=(DoneCallback&& other) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { Reset(); }

  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // A context that never ends and holds no values; the default.
  static Context Background();
  Context() : Context(Background()) {}

  // Whether the context has ended.
  bool Done() const;
  // Empty while running; `Canceled()` or `DeadlineExceeded()` once ended.
  Error Err() const;
  // The reason given to the cancel function (or `Err()` when none was given); empty while running.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until the context ends or the time passes; true when the context ended.
  bool WaitFor(Clock::duration timeout) const { return WaitUntil(Clock::now() + timeout); }
  bool WaitUntil(Clock::time_point until) const;
  void Wait() const;

  // Runs `callback` once when the context ends: on the cancelling thread, or at once on this thread
  // when the context has already ended. A context that never ends never runs it.
  DoneCallback OnDone(std::function<void()> callback) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* value = findValue(&key);
    return value ? std::any_cast<T>(value) : nullptr;
  }

  // Identity of the cancellation scope; contexts that end together share it.
  const void* ScopeId() const;

 private:
  friend class Canceler;
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  friend std::pair<Context, class Canceler> WithCancel(const Context&);
  friend std::pair<Context, class Canceler> WithDeadline(const Context&, Clock::time_point);
  friend Context WithoutCancel(const Context&);

  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const std::any* findValue(const void* key) const;
  static Context addValue(const Context& parent, const void* key, std::any value);

  std::shared_ptr<const detail::ContextNode> node_;
};

// Ends its context. Copyable; calling it more than once is harmless. Destroying it does not cancel.
class Canceler {
 public:
  Canceler() = default;
  explicit Canceler(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  void operator()() const { Cancel({}); }
  // Ends the context with `cause` as its reason (`Context::Cause`).
  void Cancel(const Error& cause) const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

std::pair<Context, Canceler> WithCancel(const Context& parent);
std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline);
inline std::pair<Context, Canceler> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}
// The parent's values without its cancellation or deadline.
Context WithoutCancel(const Context& parent);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::addValue(parent, &key, std::any(std::move(value)));
}

}  // namespace base
