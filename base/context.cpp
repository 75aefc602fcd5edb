/*
 * Implements cancellation scopes, deadlines and the values that contexts carry. A Context points
 * to a node; nodes link to their parents for value lookup and share the CancelState of the nearest
 * scope. newScope links a new state to its parent's with a callback and arms a timer for its
 * deadline. Cancellation, expiry and a parent's end all go through CancelState::Cancel, which
 * records the outcome once, wakes the waiters and runs the callbacks.
 */
#include "base/context.h"

#include <map>
#include <mutex>
#include <thread>

#include "base/mutex.h"

namespace base {

const Error& Canceled() {
  static const Error kCanceled = Error::New("context canceled");
  return kCanceled;
}

const Error& DeadlineExceeded() {
  static const Error kDeadlineExceeded = Error::New("context deadline exceeded");
  return kDeadlineExceeded;
}

namespace detail {

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> state;  // the nearest cancellation scope; null: never ends
  const void* key = nullptr;
  std::any value;
};

class CancelState {
 public:
  explicit CancelState(std::optional<Clock::time_point> deadline) : deadline_(deadline) {}
  ~CancelState();

  void Cancel(const Error& err, const Error& cause);
  uint64_t AddCallback(std::function<void()>& callback);  // 0 when already done
  void RemoveCallback(uint64_t id);
  bool WaitUntil(Clock::time_point until);

  bool Done() {
    MutexLock lock(mu_);
    return done_;
  }
  std::pair<Error, Error> ErrAndCause() {
    MutexLock lock(mu_);
    return {err_, cause_};
  }
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Set while the scope is created and released only by the destructor: a cancelled scope stays
  // linked to its parent (the link then does nothing) until it is dropped.
  DoneCallback parent_link;
  // Zero means no timer; TimerService hands out ids from 1.
  uint64_t timer_id = 0;

 private:
  const std::optional<Clock::time_point> deadline_;

  // Guards no data: it serialises running the callbacks with removing one, so that unregistering
  // waits for a running callback. Recursive, because a callback may end a child scope that
  // unregisters itself from this one; clang's analysis knows no recursive locks, so it stays a
  // standard one. Taken before `mu_`.
  std::recursive_mutex callbacks_mu_;
  Mutex mu_;
  CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Error err_ GUARDED_BY(mu_);
  Error cause_ GUARDED_BY(mu_);
  // Ordered by id, so callbacks run in the order they were registered.
  std::map<uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
};

// One thread for all deadlines of the process.
class TimerService {
 public:
  static TimerService& Instance() {
    static TimerService service;
    return service;
  }

  uint64_t Add(Clock::time_point when, std::weak_ptr<CancelState> state) {
    MutexLock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    uint64_t id = next_id_++;
    by_id_[id] = timers_.emplace(when, Timer{id, std::move(state)});
    // The new timer may be due before the one the thread waits for, so the thread has to look
    // again.
    cv_.NotifyOne();
    return id;
  }

  void Remove(uint64_t id) {
    MutexLock lock(mu_);
    auto it = by_id_.find(id);
    // The timer has already fired, and the loop took it out.
    if (it == by_id_.end()) return;
    timers_.erase(it->second);
    by_id_.erase(it);
  }

 private:
  struct Timer {
    uint64_t id;
    std::weak_ptr<CancelState> state;
  };

  ~TimerService() {
    std::thread thread;
    {
      MutexLock lock(mu_);
      stop_ = true;
      // Moved out so that the join happens without the lock, which the loop needs to see `stop_`
      // and return.
      thread = std::move(thread_);
    }
    cv_.NotifyOne();
    if (thread.joinable()) thread.join();
  }

  void loop() {
    MutexLock lock(mu_);
    while (!stop_) {
      if (timers_.empty()) {
        cv_.Wait(mu_);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > Clock::now()) {
        // A copy: the wait releases the lock, and the timer may be removed meanwhile.
        const Clock::time_point until = first->first;
        (void)cv_.WaitUntil(mu_, until);  // woken or due: the loop looks again either way
        continue;
      }
      // The timer leaves both maps before the lock is released, so a concurrent Remove finds
      // nothing.
      std::weak_ptr<CancelState> due = std::move(first->second.state);
      by_id_.erase(first->second.id);
      timers_.erase(first);
      // Cancel runs callbacks that may create or drop scopes, and dropping `state` may destroy the
      // scope; both can call Add or Remove, which take this lock.
      lock.Unlock();
      if (auto state = due.lock()) state->Cancel(DeadlineExceeded(), DeadlineExceeded());
      lock.Lock();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<Clock::time_point, Timer> timers_ GUARDED_BY(mu_);
  std::map<uint64_t, std::multimap<Clock::time_point, Timer>::iterator> by_id_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_ GUARDED_BY(mu_);  // started by the first `Add`
};

CancelState::~CancelState() {
  if (timer_id != 0) TimerService::Instance().Remove(timer_id);
}

// The first call wins; later ones leave error and cause as they are. `callbacks_mu_` stays held
// while the callbacks run, which is what makes RemoveCallback wait for them. `mu_` is released
// before that, so a callback can query this scope. The callbacks are swapped out first, so one
// that unregisters itself does not disturb the loop.
void CancelState::Cancel(const Error& err, const Error& cause) {
  {
    std::lock_guard callbacks_lock(callbacks_mu_);
    std::map<uint64_t, std::function<void()>> to_run;
    {
      MutexLock lock(mu_);
      if (done_) return;
      done_ = true;
      err_ = err;
      cause_ = cause ? cause : err;
      to_run.swap(callbacks_);
    }
    cv_.NotifyAll();
    for (auto& [id, callback] : to_run) callback();
  }
}

// Moves from `callback` only when it registers it. On 0 the caller still has it and can run it
// itself.
uint64_t CancelState::AddCallback(std::function<void()>& callback) {
  MutexLock lock(mu_);
  if (done_) return 0;
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(callback));
  return id;
}

// After this returns, the callback is not running on another thread and will not start. Called
// from within a callback, it does not wait, as the mutex is recursive.
void CancelState::RemoveCallback(uint64_t id) {
  std::lock_guard callbacks_lock(callbacks_mu_);
  MutexLock lock(mu_);
  callbacks_.erase(id);
}

bool CancelState::WaitUntil(Clock::time_point until) {
  MutexLock lock(mu_);
  return cv_.WaitUntil(mu_, until, [this]() REQUIRES(mu_) { return done_; });
}

}  // namespace detail

DoneCallback& DoneCallback::operator=(DoneCallback&& other) noexcept {
  if (this != &other) {
    // Drops the registration held so far, waiting for its callback if that is running, before
    // taking over the other one.
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void DoneCallback::Reset() {
  if (id_ == 0) return;
  // The reference is weak: if the scope is gone, its callbacks went with it.
  if (auto state = state_.lock()) state->RemoveCallback(id_);
  state_.reset();
  id_ = 0;
}

Context Context::Background() {
  static const auto kRoot = std::make_shared<const detail::ContextNode>();
  return Context(kRoot);
}

bool Context::Done() const { return node_->state && node_->state->Done(); }

Error Context::Err() const { return node_->state ? node_->state->ErrAndCause().first : Error(); }

Error Context::Cause() const { return node_->state ? node_->state->ErrAndCause().second : Error(); }

std::optional<Clock::time_point> Context::Deadline() const {
  return node_->state ? node_->state->deadline() : std::nullopt;
}

bool Context::WaitUntil(Clock::time_point until) const {
  // Nothing can end this context, so the whole time passes.
  if (!node_->state) {
    std::this_thread::sleep_until(until);
    return false;
  }
  return node_->state->WaitUntil(until);
}

// Waits in slices of a day until the context ends; on a context without a scope it does not
// return.
void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(24))) {
  }
}

// The check for an ended scope and the registration happen under one lock, so the callback cannot
// fall between them. If the scope has ended, it runs here, on the caller's thread, before OnDone
// returns; otherwise it runs on the thread that cancels.
DoneCallback Context::OnDone(std::function<void()> callback) const {
  if (!node_->state) return {};
  uint64_t id = node_->state->AddCallback(callback);
  if (id == 0) {
    callback();
    return {};
  }
  return DoneCallback(node_->state, id);
}

const void* Context::ScopeId() const { return node_->state.get(); }

// Walks from the newest node to the root and compares keys by address, so the value added last for
// a key hides earlier ones. The pointer refers into a node and is valid only as long as that node.
const std::any* Context::findValue(const void* key) const {
  for (const detail::ContextNode* node = node_.get(); node != nullptr; node = node->parent.get()) {
    if (node->key == key) return &node->value;
  }
  return nullptr;
}

Context Context::addValue(const Context& parent, const void* key, std::any value) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  // Shares the parent's scope: adding a value creates nothing to cancel.
  node->state = parent.node_->state;
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}

void Canceler::Cancel(const Error& cause) const {
  // Err becomes Canceled() whatever the cause; an empty cause falls back to that same error.
  if (state_) state_->Cancel(Canceled(), cause);
}

namespace {

std::pair<Context, Canceler> newScope(const Context& parent,
                                      std::optional<Clock::time_point> deadline,
                                      const std::shared_ptr<detail::CancelState>& parent_state,
                                      const std::shared_ptr<const detail::ContextNode>& parent_node,
                                      auto make_context) {
  auto state = std::make_shared<detail::CancelState>(deadline);
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent_node;
  node->state = state;
  if (parent_state) {
    // Weak, so that the callback stored in the parent does not keep a dropped child alive.
    std::weak_ptr<detail::CancelState> weak = state;
    state->parent_link = parent.OnDone([weak, parent_state_weak = std::weak_ptr(parent_state)] {
      auto child = weak.lock();
      auto parent_alive = parent_state_weak.lock();
      if (!child || !parent_alive) return;
      auto [err, cause] = parent_alive->ErrAndCause();
      child->Cancel(err, cause);
    });
  }
  // If the parent had already ended, OnDone ran the callback at once and the state is done: no
  // timer is needed.
  if (deadline && !state->Done()) {
    if (*deadline <= Clock::now()) {
      state->Cancel(DeadlineExceeded(), DeadlineExceeded());
    } else {
      state->timer_id = detail::TimerService::Instance().Add(*deadline, state);
    }
  }
  return {make_context(std::move(node)), Canceler(state)};
}

}  // namespace

std::pair<Context, Canceler> WithCancel(const Context& parent) {
  // Passes the parent's deadline on, so Deadline() reports it for the child as well.
  return newScope(parent, parent.Deadline(), parent.node_->state, parent.node_,
                  [](auto node) { return Context(std::move(node)); });
}

std::pair<Context, Canceler> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto inherited = parent.Deadline();
  // A child can shorten the deadline but not extend it: asking for 10 s under a parent with 5 s
  // left gives 5 s.
  if (inherited && *inherited < deadline) deadline = *inherited;
  return newScope(parent, deadline, parent.node_->state, parent.node_,
                  [](auto node) { return Context(std::move(node)); });
}

// Leaves `state` null, which removes both cancellation and deadline, while the parent link keeps
// the values reachable.
Context WithoutCancel(const Context& parent) {
  auto node = std::make_shared<detail::ContextNode>();
  node->parent = parent.node_;
  return Context(std::move(node));
}

}  // namespace base
