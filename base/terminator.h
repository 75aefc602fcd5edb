// The termination coordinator: turns the first SIGINT or SIGTERM into the end of the application
// context, then runs the registered shutdown hooks in ascending order. Hooks of one order run
// together; each gets a fresh context holding only its own time limit, and the whole termination
// has an overall limit.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace base {

class Terminator {
 public:
  using Hook = std::function<void(const Context&)>;
  using Reporter = std::function<void(const std::string&)>;

  static constexpr Clock::duration kDefaultHookLimit = std::chrono::seconds(60);

  // Watches SIGINT and SIGTERM (or `signals`). `report` receives the coordinator's messages.
  Terminator(const Context& parent, Reporter report,
             const std::vector<int>& signals = {SIGINT, SIGTERM});
  Terminator(const Terminator&) = delete;
  Terminator& operator=(const Terminator&) = delete;
  ~Terminator();

  // The application context: ends at the first watched signal (later ones are absorbed).
  const Context& context() const { return app_ctx_; }

  // `limit` <= 0 means `kDefaultHookLimit`.
  void RegisterHook(std::string name, int order, Clock::duration limit, Hook hook);

  // Blocks until `ctx` ends, then runs the hooks. Fails with "termination timed out after %v"
  // when `overall_limit` passes first.
  Error Wait(const Context& ctx, Clock::duration overall_limit);

  // When the termination must be over: the end of the context `Wait` waited for plus its overall
  // limit. Meaningful once `Wait` has returned; what the caller still does to end the process
  // (ending requests, flushing logs) fits before it.
  Clock::time_point Deadline() const;

  // Hooks that overran their limit and still run. They are left to the process exit, so what
  // they use must not be destroyed: the caller ends the process without destructors then.
  size_t HooksStillRunning() const;

 private:
  struct HookEntry {
    std::string name;
    int order;
    Clock::duration limit;
    Hook hook;
  };
  struct Run;

  void armSignals();
  // Runs one order's hooks together; false when the overall deadline passed first.
  bool runOrder(const std::vector<const HookEntry*>& hooks, Clock::time_point overall_deadline);
  static std::string describe(const HookEntry& entry);

  Reporter report_;
  Context app_ctx_;
  Canceler cancel_app_;
  boost::asio::io_context signal_io_;
  boost::asio::signal_set signals_;
  std::thread signal_thread_;

  mutable Mutex mu_;
  std::vector<HookEntry> hooks_ GUARDED_BY(mu_);
  Clock::time_point deadline_ GUARDED_BY(mu_) = Clock::time_point::max();
  std::vector<std::shared_ptr<Run>> runs_ GUARDED_BY(mu_);
};

}  // namespace base
