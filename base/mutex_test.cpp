#include "base/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace base {
namespace {

struct Guarded {
  Mutex mu;
  CondVar changed;
  int value GUARDED_BY(mu) = 0;
};

// The waits hand the mutex over while they wait: the other thread can only move on because the
// waiter let go of the lock, and the waiter holds it again (once) when it returns.
TEST(CondVarTest, AWaitLetsGoOfTheLockAndHoldsItAgainOnReturn) {
  Guarded g;
  std::thread other([&g] {
    MutexLock lock(g.mu);
    g.value = 1;
    g.changed.NotifyAll();
    g.changed.Wait(g.mu, [&g]() REQUIRES(g.mu) { return g.value == 2; });
    g.value = 3;
    g.changed.NotifyAll();
  });
  {
    MutexLock lock(g.mu);
    g.changed.Wait(g.mu, [&g]() REQUIRES(g.mu) { return g.value == 1; });
    g.value = 2;
    g.changed.NotifyAll();
    while (g.value != 3) g.changed.Wait(g.mu);
  }
  other.join();
  MutexLock lock(g.mu);  // the waits and the scoped locks left it free
  EXPECT_EQ(g.value, 3);
}

TEST(CondVarTest, TimedWaitsTellWhetherTheConditionHeld) {
  Guarded g;  // never notified
  MutexLock lock(g.mu);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  auto set = [&g]() REQUIRES(g.mu) { return g.value != 0; };
  EXPECT_FALSE(g.changed.WaitUntil(g.mu, past));
  EXPECT_FALSE(g.changed.WaitFor(g.mu, std::chrono::seconds(0)));
  EXPECT_FALSE(g.changed.WaitUntil(g.mu, past, set));
  EXPECT_FALSE(g.changed.WaitFor(g.mu, std::chrono::seconds(0), set));
  g.value = 1;
  EXPECT_TRUE(g.changed.WaitUntil(g.mu, past, set));
  EXPECT_TRUE(g.changed.WaitFor(g.mu, std::chrono::seconds(0), set));
}

// A scoped lock that let go early does not let go again at its end; readers share their lock.
TEST(MutexLockTest, UnlockLetsOthersInAndLockTakesItBack) {
  Guarded g;
  {
    MutexLock lock(g.mu);
    ++g.value;
    lock.Unlock();
    std::thread([&g] {
      MutexLock other(g.mu);
      ++g.value;
    }).join();
    lock.Lock();
    EXPECT_EQ(g.value, 2);
  }
  MutexLock again(g.mu);
  EXPECT_EQ(g.value, 2);

  SharedMutex shared;
  ReaderLock reading(shared);
  std::thread([&shared] { ReaderLock also_reading(shared); }).join();
}

}  // namespace
}  // namespace base
