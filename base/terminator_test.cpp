/*
 * Runs the coordinator against real threads and short limits, and checks what it reports, in which
 * order hooks run and what Wait returns. Except for the signal test, each test passes an empty
 * signal list and ends the application context by canceling its parent before it calls Wait, which
 * then goes on to the hooks. Messages land in a Reports, declared before the Terminator so that it
 * outlives it.
 */
#include "base/terminator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/mutex.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class Reports {
 public:
  // The returned function holds a pointer to this Reports, so the object must stay alive and in
  // place as long as the coordinator may report.
  Terminator::Reporter Sink() {
    return [this](const std::string& line) {
      MutexLock lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() {
    MutexLock lock(mu_);
    return lines_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

TEST(TerminatorTest, SignalEndsAppContextAndHooksRunInOrder) {
  Reports reports;
  // The handler must be in place before the raise below: by default SIGUSR1 would end the test
  // process.
  Terminator terminator(Context::Background(), reports.Sink(), {SIGUSR1});
  Mutex mu;
  std::vector<std::string> ran;
  auto record = [&](const std::string& name) {
    return [&, name](const Context&) {
      MutexLock lock(mu);
      ran.push_back(name);
    };
  };
  // Registered against their order, so that running in registration order would fail the test.
  terminator.RegisterHook("httpServer", 2, 10s, record("httpServer"));
  terminator.RegisterHook("serviceRegistry", 1, 10s, record("serviceRegistry"));
  std::raise(SIGUSR1);
  std::raise(SIGUSR1);  // absorbed
  EXPECT_FALSE(terminator.Wait(terminator.context(), 30s));
  EXPECT_THAT(ran, ElementsAre("serviceRegistry", "httpServer"));
  auto lines = reports.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("registered hook finished termination in "));
  EXPECT_THAT(lines[0],
              HasSubstr("(out of maximum 10s) for component: \"serviceRegistry\" (order: 1)"));
  EXPECT_THAT(lines[1], HasSubstr("for component: \"httpServer\" (order: 2)"));
}

TEST(TerminatorTest, HookTimeoutPanicAndNamelessAreReported) {
  Reports reports;
  auto [parent, cancel] = WithCancel(Context::Background());
  Terminator terminator(parent, reports.Sink(), {});
  terminator.RegisterHook("slow", 1, 50ms, [](const Context& ctx) {
    ctx.Wait();  // its own limit ends it, after the coordinator stopped waiting
    std::this_thread::sleep_for(20ms);
  });
  // A higher order still runs after the timeout, and the exception becomes a report instead of
  // ending the process.
  terminator.RegisterHook("", 2, 1s, [](const Context&) { throw std::runtime_error("boom"); });
  cancel();
  EXPECT_FALSE(terminator.Wait(terminator.context(), 5s));
  auto lines = reports.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], StartsWith("registered hook timed out after "));
  EXPECT_THAT(lines[0], HasSubstr("for component: \"slow\" (order: 1)"));
  EXPECT_THAT(lines[1], StartsWith("registered hook panicked after "));
  EXPECT_THAT(lines[1], HasSubstr("for nameless component (order: 2), recovered: boom"));
}

TEST(TerminatorTest, AHookPastItsLimitIsCountedUntilItReturns) {
  Reports reports;
  auto [parent, cancel] = WithCancel(Context::Background());
  Terminator terminator(parent, reports.Sink(), {});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Ignores its context and holds its own copy of the future, so only `release` lets it go.
  terminator.RegisterHook("stubborn", 1, 20ms, [released](const Context&) { released.wait(); });
  cancel();
  EXPECT_FALSE(terminator.Wait(terminator.context(), 5s));
  EXPECT_EQ(terminator.HooksStillRunning(), 1u);
  release.set_value();
  // Polls for about 500 * 10ms = 5s at most, since the hook returns in its own time after the
  // release.
  for (int i = 0; i < 500 && terminator.HooksStillRunning() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(terminator.HooksStillRunning(), 0u);
}

TEST(TerminatorTest, OverallLimitFailsTheWait) {
  Reports reports;
  auto [parent, cancel] = WithCancel(Context::Background());
  Terminator terminator(parent, reports.Sink(), {});
  // With 5s for the hook and 100ms overall, the overall limit passes first. That makes Wait fail,
  // while a hook's own timeout, as tested above, does not.
  terminator.RegisterHook("stuck", 1, 5s, [](const Context& ctx) { ctx.Wait(); });
  cancel();
  Error err = terminator.Wait(terminator.context(), 100ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "termination timed out after 100ms");
}

TEST(TerminatorTest, NonPositiveLimitMeansSixtySeconds) {
  Reports reports;
  auto [parent, cancel] = WithCancel(Context::Background());
  Terminator terminator(parent, reports.Sink(), {});
  terminator.RegisterHook("h", 1, 0s, [](const Context&) {});
  cancel();
  EXPECT_FALSE(terminator.Wait(terminator.context(), 5s));
  EXPECT_THAT(reports.lines().at(0), HasSubstr("(out of maximum 1m0s)"));
}

}  // namespace
}  // namespace base
