/*
 * Checks how contexts end and what derived ones inherit. Contexts are derived from the background
 * one, ended by a canceler or by the clock, and then queried from the parent's or the child's
 * side. The waits run in real time, so their bounds are wide, and two cases use threads to cancel
 * a context while others wait on it or derive from it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

inline const ContextKey<std::string> kUserKey("user");

TEST(ContextTest, CancelReachesChildrenWithCause) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, kUserKey, std::string("ann")));
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(child.Err());
  cancel.Cancel(Error::New("shutting down"));
  EXPECT_TRUE(child.Done());
  // `Err` stays the general error even when a reason was given; the reason shows in `Cause`.
  EXPECT_TRUE(Is(child.Err(), Canceled()));
  EXPECT_EQ(child.Cause().Text(), "shutting down");
  EXPECT_EQ(*child.Value(kUserKey), "ann");
}

TEST(ContextTest, ChildCancelDoesNotReachParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
}

TEST(ContextTest, DeadlineEndsContextAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  // The child asks for 10 s but keeps the parent's 50 ms, so the 5 s wait below ends early.
  auto [longer, cancel_longer] = WithTimeout(ctx, 10s);
  EXPECT_EQ(longer.Deadline(), ctx.Deadline()) << "a child never outlives its parent's deadline";
  EXPECT_TRUE(longer.WaitFor(5s));
  EXPECT_TRUE(Is(longer.Err(), DeadlineExceeded()));
  EXPECT_EQ(longer.Err().Text(), "context deadline exceeded");
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, OnDoneRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int runs = 0, withdrawn_runs = 0;
  DoneCallback kept = ctx.OnDone([&] { ++runs; });
  {
    // Leaving the scope destroys this handle, which withdraws its callback before the cancel
    // below.
    DoneCallback dropped = ctx.OnDone([&] { ++withdrawn_runs; });
  }
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(withdrawn_runs, 0);
  int late = 0;
  DoneCallback after = ctx.OnDone([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(ContextTest, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithCancel(WithValue(Context::Background(), kUserKey, std::string("bo")));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kUserKey), "bo");
  EXPECT_EQ(Context::Background().Value(kUserKey), nullptr);
}

TEST(ContextTest, WaitWakesWhenCancelledFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  // The cancel comes after about 20 ms; staying under 5 s shows that it ended the wait, not the 10
  // s timeout.
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
}

TEST(ContextTest, ConcurrentCancelAndDerivationIsSafe) {
  for (int round = 0; round < 50; ++round) {
    auto [root, cancel] = WithCancel(Context::Background());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, root = root] {
        for (int j = 0; j < 20; ++j) {
          auto [child, cancel_child] = WithTimeout(root, 1s);
          if (j % 2) cancel_child();
          if (child.Done()) ended.fetch_add(1);
        }
      });
    }
    cancel();
    for (auto& t : threads) t.join();
    // Each of the 4 threads cancels its own child for the 10 odd values of `j`, so at least 40 are
    // seen ended. Children ended by the root's cancel can raise the count to 80.
    EXPECT_GE(ended.load(), 40);
  }
}

}  // namespace
}  // namespace base
