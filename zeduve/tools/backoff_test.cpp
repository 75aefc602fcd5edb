/*
 * Checks the lengths of the waits, how a context ends them and how they are announced. The tests
 * on lengths put a recording sleeper in place of the real wait, so dozens of calls take no time.
 * The tests on cancellation, deadlines and the empty sleeper run the real wait, kept to about a
 * second by the first step of the curve. Announcements are turned off with a null logger except in
 * the last two tests.
 */
#include "zeduve/tools/backoff.h"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace zeduve::tools {
namespace {

using std::chrono::seconds;

// Records the waits instead of sleeping.
struct RecordingSleeper {
  // Shared, because the sleeper is copied into the backoff: each copy appends to this one list,
  // which the test can still read afterwards.
  std::shared_ptr<std::vector<int64_t>> waits = std::make_shared<std::vector<int64_t>>();
  BackoffSleeper Sleeper() const {
    return [waits = waits](const base::Context&, seconds wait) {
      waits->push_back(wait.count());
      // False reports that the wait ran out, so BackoffRetry returns no error.
      return false;
    };
  }
};

// One backoff serves all the calls, since the attempt count that moves the wait along the curve
// lives in it.
std::vector<int64_t> waitsOf(std::chrono::nanoseconds max, int calls) {
  RecordingSleeper sleeper;
  auto backoff = NewBackoff(max, BackoffWithLogger(nullptr), BackoffWithSleeper(sleeper.Sleeper()));
  for (int i = 0; i < calls; ++i)
    EXPECT_TRUE(backoff->BackoffRetry(base::Context::Background()).ok());
  return *sleeper.waits;
}

TEST(BackoffTest, WaitsFollowTheTable) {
  const std::vector<int64_t> ones(10, 1);
  struct Case {
    seconds max;
    std::vector<int64_t> from_11;  // calls 11 to 26
  };
  // Call n computes with attempts = n - 1. Call 16 is the middle of the curve, where the divisor
  // is 2: 15 / 2 + 1 = 8.5 is cut to 8, and 5 / 2 + 1 = 3.5 to 3. A maximum of 0 leaves just the
  // added second.
  const Case cases[] = {
      {seconds(15), {2, 2, 3, 5, 6, 8, 10, 11, 13, 14, 14, 15, 15, 15, 15, 15}},
      {seconds(5), {1, 1, 1, 2, 2, 3, 4, 4, 5, 5, 5, 5, 5, 5, 5, 5}},
      {seconds(0), std::vector<int64_t>(16, 1)},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> expected = ones;
    expected.insert(expected.end(), c.from_11.begin(), c.from_11.end());
    EXPECT_EQ(waitsOf(c.max, 26), expected) << "maximum " << c.max.count() << "s";
  }
}

TEST(BackoffTest, SumsAndPlateau) {
  const auto w15 = waitsOf(seconds(15), 60);
  // Ten ones plus the 88 seconds of calls 11 to 21; call 22 computes about 15.29 and starts the
  // plateau.
  EXPECT_EQ(std::accumulate(w15.begin(), w15.begin() + 21, int64_t{0}), 98);
  for (size_t i = 21; i < w15.size(); ++i) EXPECT_EQ(w15[i], 15) << "call " << i + 1;

  const auto w5 = waitsOf(seconds(5), 60);
  EXPECT_EQ(std::accumulate(w5.begin(), w5.begin() + 19, int64_t{0}), 33);
  for (size_t i = 19; i < w5.size(); ++i) EXPECT_EQ(w5[i], 5) << "call " << i + 1;

  // Fractions of a second count: 1.5 s of maximum lifts the plateau to 2 s, never to 3 s.
  const auto w1_5 = waitsOf(std::chrono::milliseconds(1500), 40);
  EXPECT_EQ(w1_5.front(), 1);
  // 1.5 + 1 is cut to 2. Had the fraction been dropped, just under 1 + 1 would be cut to 1.
  EXPECT_EQ(w1_5.back(), 2);
}

TEST(BackoffTest, AlreadyCancelledContextReturnsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto backoff = NewBackoff(seconds(15), BackoffWithLogger(nullptr));
  const auto start = std::chrono::steady_clock::now();
  const base::Error err = backoff->BackoffRetry(ctx);
  // The first wait lasts one second, so a shorter time shows that it was cut off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
  EXPECT_EQ(err.Text(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
  EXPECT_TRUE(base::Is(err, base::Canceled()));
}

TEST(BackoffTest, CancellationDuringTheWaitEndsIt) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto backoff = NewBackoff(seconds(15), BackoffWithLogger(nullptr));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel();
  });
  const base::Error err = backoff->BackoffRetry(ctx);  // a real one-second wait
  // Joined before the checks and before the end of the scope, because destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  EXPECT_EQ(err.Text(), "tools sigmoidBackoff BackoffRetry Done failed: context canceled");
}

TEST(BackoffTest, DeadlineEndsTheWaitWithItsError) {
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  auto backoff = NewBackoff(seconds(15), BackoffWithLogger(nullptr));
  EXPECT_EQ(backoff->BackoffRetry(ctx).Text(),
            "tools sigmoidBackoff BackoffRetry Done failed: context deadline exceeded");
}

// Callers pass their optional sleeper through unconditionally: an empty one means the real wait.
TEST(BackoffTest, AnEmptySleeperWaitsOnTheContext) {
  // The deadline falls inside the first one-second wait, so the error shows that the context was
  // really waited on.
  auto [ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(30));
  auto backoff = NewBackoff(seconds(15), BackoffWithLogger(nullptr), BackoffWithSleeper({}));
  EXPECT_EQ(backoff->BackoffRetry(ctx).Text(),
            "tools sigmoidBackoff BackoffRetry Done failed: context deadline exceeded");
}

TEST(BackoffTest, AWaitThatRunsToItsEndIsNoError) {
  auto backoff = NewBackoff(seconds(0), BackoffWithLogger(nullptr));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(backoff->BackoffRetry(base::Context::Background()).ok());
  // A maximum of 0 still waits 0 + 1 seconds; the 10 ms below that are tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(990));
}

TEST(BackoffTest, EachWaitIsAnnouncedWithoutDelayingIt) {
  auto logger = std::make_shared<testing::CapturingLogger>();
  RecordingSleeper sleeper;
  auto backoff =
      NewBackoff(seconds(15), BackoffWithLogger(logger), BackoffWithSleeper(sleeper.Sleeper()));
  for (int i = 0; i < 14; ++i) ASSERT_TRUE(backoff->BackoffRetry(base::Context::Background()).ok());
  // The records arrive from the logging thread and can lag behind the calls. The 14th wait is 15 /
  // (1 + e) + 1, about 5.03, announced as 5s.
  const auto records = logger->WaitFor(14);
  ASSERT_EQ(records.size(), 14u);
  EXPECT_EQ(records.front().level, Level::kInfo);
  EXPECT_EQ(records.front().message, "Retrying in 1s\n");
  EXPECT_EQ(records.back().message, "Retrying in 5s\n");
}

TEST(BackoffTest, ASlowLoggerDoesNotHoldTheWait) {
  struct BlockingLogger final : Logger {
    base::Mutex mu;
    base::CondVar cv;
    bool released GUARDED_BY(mu) = false;
    void LogWithCtx(const base::Context&, Level, std::string) override {
      base::MutexLock lock(mu);
      // The five-second bound keeps the logging thread from hanging if the release never comes.
      cv.WaitFor(mu, seconds(5), [&]() REQUIRES(mu) { return released; });
    }
  };
  auto logger = std::make_shared<BlockingLogger>();
  RecordingSleeper sleeper;
  auto backoff =
      NewBackoff(seconds(15), BackoffWithLogger(logger), BackoffWithSleeper(sleeper.Sleeper()));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(backoff->BackoffRetry(base::Context::Background()).ok());
  EXPECT_EQ(sleeper.waits->size(), 3u);
  {
    // The flag changes under the mutex that the waiting predicate reads it with; the notification
    // then frees the logging thread at once.
    base::MutexLock lock(logger->mu);
    logger->released = true;
  }
  logger->cv.NotifyAll();
}

}  // namespace
}  // namespace zeduve::tools
