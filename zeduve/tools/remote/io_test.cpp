/*
 * Exercises the pipe with the two ends on separate threads, because a write blocks until its bytes
 * are taken. The cases cover ordered delivery, close errors in both directions and cancellation;
 * each thread is joined before its results are checked.
 */
#include "zeduve/tools/remote/io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/matchers.h"

namespace zeduve::tools::remote {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;

TEST(PipeTest, WritesReachTheReaderInOrderAndEndCleanly) {
  Pipe pipe(base::Context::Background());
  std::thread writer([&] {
    EXPECT_FALSE(pipe.Write("hello "));
    EXPECT_FALSE(pipe.Write("world"));
    pipe.CloseWrite();
  });
  auto all = ReadAll(pipe.reader());
  writer.join();
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(*all, "hello world");
}

TEST(PipeTest, ErrorsCrossToTheOtherSide) {
  {
    Pipe pipe(base::Context::Background());
    const base::Error cause = base::Error::New("copy failed");
    // The cause is wrapped on the way in, so the check below looks for it inside the error instead
    // of comparing text.
    std::thread writer([&] { pipe.CloseWrite(base::Wrap(cause, "writer")); });
    auto all = ReadAll(pipe.reader());
    writer.join();
    ASSERT_FALSE(all);
    EXPECT_TRUE(base::Is(all.error(), cause));
  }
  {
    Pipe pipe(base::Context::Background());
    std::thread reader([&] {
      char byte;
      // Takes "a" and leaves "bc" pending, so the write is still blocked when the reader closes.
      EXPECT_TRUE(pipe.reader().Read(&byte, 1));
      pipe.CloseRead();
    });
    // The first write is taken one byte at a time until the reader gives up.
    const base::Error err = pipe.Write("abc");
    reader.join();
    EXPECT_TRUE(base::Is(err, ErrClosedPipe()));
    // No reader thread is left; the closed state persists and fails this write without blocking.
    EXPECT_TRUE(base::Is(pipe.Write("x"), ErrClosedPipe()));
  }
}

TEST(PipeTest, TheContextEndsBlockedReadsAndWrites) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Pipe pipe(ctx);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  char byte;
  // Nobody writes or closes, so only the cancellation after 20 ms can end this read.
  auto read = pipe.reader().Read(&byte, 1);
  canceller.join();
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), base::Canceled()));
  // The context has already ended, so the write returns without a reader.
  EXPECT_TRUE(base::Is(pipe.Write("x"), base::Canceled()));
}

}  // namespace
}  // namespace zeduve::tools::remote
