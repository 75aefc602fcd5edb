/*
 * Covers the delivery rules of a single queue, then the choice Select makes between several queues
 * and the end of its context.
 */
#include "zeduve/tools/rabbitmq/notify.h"

#include <gtest/gtest.h>

#include <thread>

namespace zeduve::tools::rabbitmq {
namespace {

TEST(NotifyQueue, OffersLandOnlyWithRoomOrAWaitingReceiver) {
  const base::Error boom = base::Error::New("boom");

  NotifyQueue buffered(1);
  EXPECT_TRUE(buffered.Offer(boom));
  EXPECT_FALSE(buffered.Offer(boom));  // full: lost, not waited for
  buffered.Close();
  EXPECT_EQ(buffered.Receive(base::Context::Background()), std::optional<base::Error>(boom));
  // Closed and empty: reads no error.
  EXPECT_EQ(buffered.Receive(base::Context::Background()),
            std::optional<base::Error>(base::Error()));
  // Refused although the queue is empty again: the close counts, not the room.
  EXPECT_FALSE(buffered.Offer(boom));

  NotifyQueue unbuffered(0);
  EXPECT_FALSE(unbuffered.Offer(boom));  // nobody waits
  std::optional<base::Error> got;
  // The thread may not be waiting yet when the first offers are made, so the loop repeats until
  // one finds it registered.
  std::thread receiver([&] { got = unbuffered.Receive(base::Context::Background()); });
  while (!unbuffered.Offer(boom)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, std::optional<base::Error>(boom));
}

TEST(NotifyQueue, SelectTakesTheFirstReadyQueueOrEndsWithTheContext) {
  NotifyQueue a(1), b(1);
  // Only the second queue is ready, and only by its close, hence index 1 with no error.
  b.Close();
  auto first = Select(base::Context::Background(), {&a, &b});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 1u);
  EXPECT_FALSE(first->second);

  NotifyQueue c(0), d(0);
  // Nothing is ever offered to c or d, so only the cancellation can end Select, whether it comes
  // before or during the wait.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] { cancel(); });
  EXPECT_FALSE(Select(ctx, {&c, &d}));
  canceller.join();
}

}  // namespace
}  // namespace zeduve::tools::rabbitmq
