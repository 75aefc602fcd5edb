/*
 * Checks how a task group ends: by a returned error, by an exception, or by its parent. The
 * waiting tasks return only once the group context ends, so a cancellation that failed to arrive
 * would show as a hang in `Wait`.
 */
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, FirstErrorCancelsTheOthersAndIsReturned) {
  TaskGroup group(Context::Background());
  group.Go([](const Context& ctx) -> Error {
    // This task wakes only after the other's error was stored and the context cancelled, so its
    // own error comes second and is dropped.
    ctx.Wait();
    return Wrap(ctx.Err(), "waiter stopped");
  });
  group.Go([](const Context&) { return Error::New("listen failed"); });
  Error err = group.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen failed");
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroupTest, AbortIsContainedButCancelsTheGroup) {
  TaskGroup group(Context::Background());
  group.Go([](const Context& ctx) -> Error {
    ctx.Wait();
    return {};
  });
  group.Go([](const Context&) -> Error { throw std::runtime_error("boom"); });
  EXPECT_FALSE(group.Wait()) << "an abnormal end is not reported as the group's error";
  EXPECT_TRUE(group.context().Done());
}

TEST(TaskGroupTest, ParentCancellationReachesTasks) {
  auto [parent, cancel] = WithCancel(Context::Background());
  TaskGroup group(parent);
  group.Go([](const Context& ctx) -> Error {
    ctx.Wait();
    return {};
  });
  cancel();
  EXPECT_FALSE(group.Wait());
}

}  // namespace
}  // namespace base
