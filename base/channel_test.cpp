/*
 * Exercises the channel between two threads and with contexts that end: the handover, the
 * withdrawal of a value, closing, and order. An Error converts to true when it holds a failure, so
 * EXPECT_FALSE on a Send means success.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, SendCompletesOnlyWhenReceived) {
  Channel<int> channel;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_FALSE(channel.Send(Context::Background(), 42));
    sent = true;
  });
  // Gives the sender time to offer its value and block.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(sent.load()) << "an unbuffered send waits for its receiver";
  auto value = channel.Receive(Context::Background());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, ContextEndsBlockedSendAndReceive) {
  Channel<int> channel;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // With no receiver, the value is offered and then withdrawn at the deadline.
  EXPECT_TRUE(Is(channel.Send(ctx, 1), DeadlineExceeded()));
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto got = channel.Receive(ctx2);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), Canceled()));
}

// The first Send leaves the slot empty again, so the later Receive runs into its own deadline
// instead of getting 1.
TEST(ChannelTest, WithdrawnValueIsNeverReceived) {
  Channel<int> channel;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_TRUE(channel.Send(ctx, 1));
  auto [short_ctx, c2] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(channel.Receive(short_ctx)) << "the failed send took its value back";
}

TEST(ChannelTest, CloseWakesReceivers) {
  Channel<std::string> channel;
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    channel.Close();
  });
  auto got = channel.Receive(Context::Background());
  closer.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ChannelClosed()));
  // Send checks for closing before it offers anything, so this returns at once without a receiver.
  EXPECT_TRUE(Is(channel.Send(Context::Background(), "x"), ChannelClosed()));
}

TEST(ChannelTest, ManyValuesArriveInOrderFromOneSender) {
  Channel<int> channel;
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_FALSE(channel.Send(Context::Background(), i));
    // Each Send has returned only after its value was taken, so closing here loses none.
    channel.Close();
  });
  int expected = 0;
  for (;;) {
    auto got = channel.Receive(Context::Background());
    if (!got) break;
    EXPECT_EQ(*got, expected++);
  }
  sender.join();
  EXPECT_EQ(expected, 1000);
}

}  // namespace
}  // namespace base
