/*
 * Ends an application in order. A signal cancels the application context from a thread of its own;
 * `Wait` blocks until its context ends, then runs the registered hooks by ascending order number,
 * those of equal order at the same time. Each hook has its own limit and all share an overall one:
 * overrunning the first is reported and the next order still starts, overrunning the second stops
 * the sequence with an error. `runs_` keeps every started hook for the destructor, which joins the
 * finished ones and detaches the rest.
 */
#include "base/terminator.h"

#include <fmt/format.h>

#include <exception>
#include <map>

#include "base/duration.h"

namespace base {

// One hook's execution on its own thread.
struct Terminator::Run {
  Mutex mu;
  CondVar cv;
  bool done GUARDED_BY(mu) = false;
  std::string panic GUARDED_BY(mu);  // what the hook threw, if it did
  std::thread thread;                // set before the run is shared; joined or left by ~Terminator
};

Terminator::Terminator(const Context& parent, Reporter report, const std::vector<int>& signals)
    : report_(std::move(report)), signals_(signal_io_) {
  std::tie(app_ctx_, cancel_app_) = WithCancel(parent);
  for (int signal : signals) signals_.add(signal);
  // The wait is armed before the thread starts, because `run` returns at once when it has no work.
  armSignals();
  signal_thread_ = std::thread([this] { signal_io_.run(); });
}

Terminator::~Terminator() {
  boost::system::error_code ignored;
  signals_.cancel(ignored);
  // The signal thread must be out of `run` before the join, and gone before the members it uses
  // are destroyed.
  signal_io_.stop();
  signal_thread_.join();
  MutexLock lock(mu_);
  for (auto& run : runs_) {
    // Locks nest as `mu_`, then the run's `mu`, here and in `HooksStillRunning`; the reverse order
    // elsewhere could deadlock. A detached thread still has its `Run`, since its lambda holds a
    // shared pointer.
    MutexLock run_lock(run->mu);
    // A hook that overran its limit is left to the process exit, as its limit promised.
    if (run->done) {
      run_lock.Unlock();
      run->thread.join();
    } else {
      run->thread.detach();
    }
  }
}

void Terminator::armSignals() {
  signals_.async_wait([this](const boost::system::error_code& error, int) {
    if (error) return;  // cancelled: the coordinator is going away
    cancel_app_();      // the first signal ends the application; later ones only re-arm
    // One `async_wait` serves one signal, so each has to be followed by another.
    armSignals();
  });
}

void Terminator::RegisterHook(std::string name, int order, Clock::duration limit, Hook hook) {
  // A limit of zero or less selects the default.
  if (limit <= Clock::duration::zero()) limit = kDefaultHookLimit;
  MutexLock lock(mu_);
  hooks_.push_back(HookEntry{std::move(name), order, limit, std::move(hook)});
}

std::string Terminator::describe(const HookEntry& entry) {
  // True for an empty name as well as one made of blanks.
  if (entry.name.find_first_not_of(" \t\r\n") == std::string::npos) {
    return fmt::format("nameless component (order: {})", entry.order);
  }
  return fmt::format("component: \"{}\" (order: {})", entry.name, entry.order);
}

Error Terminator::Wait(const Context& ctx, Clock::duration overall_limit) {
  ctx.Wait();
  // The overall limit counts from the end of `ctx`, not from the call.
  const Clock::time_point overall_deadline = Clock::now() + overall_limit;
  {
    MutexLock lock(mu_);
    deadline_ = overall_deadline;
  }

  std::map<int, std::vector<const HookEntry*>> by_order;
  std::vector<HookEntry> hooks;
  {
    MutexLock lock(mu_);
    // The copy lets hooks run without `mu_` held. `by_order` points into it, so it must not change
    // from here on; a hook registered later is not run by this call.
    hooks = hooks_;
  }
  for (const HookEntry& entry : hooks) by_order[entry.order].push_back(&entry);

  for (const auto& [order, entries] : by_order) {
    if (!runOrder(entries, overall_deadline)) {
      return Errorf(
          "termination timed out after {}",
          FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(overall_limit)));
    }
  }
  return {};
}

Clock::time_point Terminator::Deadline() const {
  MutexLock lock(mu_);
  return deadline_;
}

size_t Terminator::HooksStillRunning() const {
  MutexLock lock(mu_);
  size_t running = 0;
  for (const auto& run : runs_) {
    MutexLock run_lock(run->mu);
    if (!run->done) ++running;
  }
  return running;
}

bool Terminator::runOrder(const std::vector<const HookEntry*>& hooks,
                          Clock::time_point overall_deadline) {
  struct Started {
    const HookEntry* entry;
    std::shared_ptr<Run> run;
    Clock::time_point start;
  };
  std::vector<Started> started;
  for (const HookEntry* entry : hooks) {
    auto run = std::make_shared<Run>();
    const Clock::time_point start = Clock::now();
    // The hook and its limit are copied, because the thread may outlive `Wait` and the entries it
    // points to. Its context starts from the background one, so only the limit ends it while the
    // hook runs.
    run->thread = std::thread([run, hook = entry->hook, limit = entry->limit] {
      auto [hook_ctx, cancel] = WithTimeout(Context::Background(), limit);
      std::string panic;
      try {
        hook(hook_ctx);
      } catch (const std::exception& e) {
        panic = e.what();
      } catch (...) {
        panic = "unknown exception";
      }
      cancel();
      MutexLock lock(run->mu);
      run->panic = std::move(panic);
      run->done = true;
      run->cv.NotifyAll();
    });
    {
      MutexLock lock(mu_);
      runs_.push_back(run);
    }
    started.push_back(Started{entry, std::move(run), start});
  }

  for (Started& s : started) {
    // Limits count from each hook's own start, so waiting in turn does not add them up: with
    // limits of 5 s and 3 s, the second deadline has already passed when the first wait ends at 5
    // s.
    const Clock::time_point hook_deadline = s.start + s.entry->limit;
    Run& run = *s.run;
    MutexLock lock(run.mu);
    run.cv.WaitUntil(run.mu, std::min(hook_deadline, overall_deadline),
                     [&run]() REQUIRES(run.mu) { return run.done; });
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - s.start);
    const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(s.entry->limit);
    if (!run.done) {
      if (Clock::now() < hook_deadline) return false;  // the overall limit passed first
      report_(fmt::format("registered hook timed out after {} for {}", FormatDuration(elapsed),
                          describe(*s.entry)));
    } else if (!run.panic.empty()) {
      report_(fmt::format("registered hook panicked after {} for {}, recovered: {}",
                          FormatDuration(elapsed), describe(*s.entry), run.panic));
    } else {
      report_(fmt::format("registered hook finished termination in {} (out of maximum {}) for {}",
                          FormatDuration(elapsed), FormatDuration(limit), describe(*s.entry)));
    }
  }
  // Hooks that all finished still count as a timeout if the overall deadline has passed by now.
  return Clock::now() < overall_deadline;
}

}  // namespace base
