/*
 * Checks the batching writer through a sink that records what it is given and can be held shut or
 * made to fail. The writer calls the sink on its own thread while the test changes and reads the
 * sink's state, so all of that state is behind one mutex. The tests cover order and batch size
 * under concurrent callers, callers held back by a stuck sink, and how long a failure keeps being
 * returned.
 */
#include "zeduve/tools/logging/system-logger/batched_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace zeduve::tools::logging::system_logger {
namespace {

// A sink that records each batch, can be held shut, and fails while told to.
class Sink {
 public:
  BatchedWriter::Sink Function() {
    return [this](std::string_view lines) {
      base::MutexLock lock(mu_);
      // The wait releases `mu_`, so `SetOpen` can get in and open a sink that is holding a batch.
      open_cv_.Wait(mu_, [&]() REQUIRES(mu_) { return open_; });
      // Recorded before the failure is returned, so `All` includes failed batches as well.
      batches_.emplace_back(lines);
      return fail_ ? base::Error::New("disk full") : base::Error{};
    };
  }
  void SetOpen(bool open) {
    {
      base::MutexLock lock(mu_);
      open_ = open;
    }
    open_cv_.NotifyAll();
  }
  void SetFailing(bool fail) {
    base::MutexLock lock(mu_);
    fail_ = fail;
  }
  std::vector<std::string> Batches() {
    base::MutexLock lock(mu_);
    return batches_;
  }
  std::string All() {
    std::string all;
    for (const std::string& batch : Batches()) all += batch;
    return all;
  }

 private:
  base::Mutex mu_;
  base::CondVar open_cv_;
  bool open_ GUARDED_BY(mu_) = true;
  bool fail_ GUARDED_BY(mu_) = false;
  std::vector<std::string> batches_ GUARDED_BY(mu_);
};

std::string line(int thread, int i) {
  return "thread " + std::to_string(thread) + " line " + std::to_string(i) + "\n";
}

TEST(BatchedWriterTest, ConcurrentLinesArriveWholeAndInOrderWithinBoundedBatches) {
  constexpr size_t kBound = 256;
  constexpr int kThreads = 4, kLines = 2000;
  Sink sink;
  {
    BatchedWriter writer(sink.Function(), kBound);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&writer, t] {
        for (int i = 0; i < kLines; ++i) EXPECT_TRUE(writer.Write(line(t, i)).ok());
      });
    }
    // The callers are joined first, because `Flush` covers only lines queued before it is called.
    for (auto& thread : threads) thread.join();
    writer.Flush();
    // Flushed means written, before the writer ends.
    size_t total = 0;
    for (const std::string& batch : sink.Batches()) total += batch.size();
    size_t want = 0;
    for (int t = 0; t < kThreads; ++t) {
      for (int i = 0; i < kLines; ++i) want += line(t, i).size();
    }
    EXPECT_EQ(total, want);
  }
  std::vector<int> next(kThreads, 0);
  size_t batches_of_many = 0;
  for (const std::string& batch : sink.Batches()) {
    EXPECT_LE(batch.size(), kBound);
    ASSERT_TRUE(batch.ends_with('\n'));
    size_t lines_in_batch = 0;
    for (size_t start = 0, end; start < batch.size(); start = end + 1, ++lines_in_batch) {
      end = batch.find('\n', start);
      int thread = -1, i = -1;
      ASSERT_EQ(std::sscanf(batch.c_str() + start, "thread %d line %d", &thread, &i), 2);
      // Lines of different threads may interleave, but each thread's own numbers must run 0, 1, 2
      // without a gap.
      ASSERT_EQ(i, next[static_cast<size_t>(thread)]++) << "thread " << thread;
    }
    if (lines_in_batch > 1) ++batches_of_many;
  }
  EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
  EXPECT_GT(batches_of_many, 0u) << "the lines were never batched";
}

TEST(BatchedWriterTest, StuckSinkHoldsCallersAtTheBoundAndLosesNothing) {
  Sink sink;
  sink.SetOpen(false);
  std::atomic<int> written{0};
  std::string want;
  for (int i = 0; i < 100; ++i) want += line(0, i);
  {
    BatchedWriter writer(sink.Function(), 64);
    std::thread caller([&] {
      for (int i = 0; i < 100; ++i) {
        (void)writer.Write(line(0, i));
        ++written;
      }
    });
    // The first batch is taken and stuck in the sink; the next one fills up to the bound.
    for (int i = 0; i < 200 && written.load() < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // At most four lines are stuck in the sink and four more are pending, so the ninth call waits
    // and the count stays at 8 or below.
    EXPECT_LT(written.load(), 10) << "the caller was not held back";
    sink.SetOpen(true);
    // The caller must be done before the writer is destroyed at the end of the block.
    caller.join();
  }  // the destructor writes what is still pending
  EXPECT_EQ(sink.All(), want);
}

TEST(BatchedWriterTest, FailedBatchIsReportedUntilTheSinkRecovers) {
  Sink sink;
  // Declared after the sink, so the writer's thread is joined before the sink it calls is
  // destroyed.
  BatchedWriter writer(sink.Function());
  sink.SetFailing(true);
  EXPECT_TRUE(writer.Write("first\n").ok());  // not yet tried
  // Each flush makes the line a batch of its own and settles its result, so the next `Write`
  // returns a known outcome.
  writer.Flush();
  EXPECT_EQ(writer.Write("second\n").Text(), "disk full");
  writer.Flush();
  sink.SetFailing(false);
  EXPECT_EQ(writer.Write("third\n").Text(), "disk full");  // the second batch failed too
  writer.Flush();
  EXPECT_TRUE(writer.Write("fourth\n").ok());
  writer.Flush();
  // Each line appears once: the writer does not send a failed batch again, and this sink recorded
  // the failed ones.
  EXPECT_EQ(sink.All(), "first\nsecond\nthird\nfourth\n");
}

}  // namespace
}  // namespace zeduve::tools::logging::system_logger
