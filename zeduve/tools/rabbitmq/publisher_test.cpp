/*
 * Runs publishers against a real broker reached through ConnectLocal and checks what a consumer
 * receives, or which error comes back. Each test takes a fresh exchange name from UniqueName, so
 * one test's declarations cannot clash with another's. The retry tests replace the backoff sleeper
 * with 20 ms waits, which keeps many retry rounds within a short run. Errors are compared by
 * prefix, because their tail comes from the broker or the context.
 */
#include "zeduve/tools/rabbitmq/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/testing/matchers.h"
#include "base/trace/trace.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace zeduve::tools::rabbitmq {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;
using testing::BrokerOutage;
using testing::ConnectLocal;
using ::testing::StartsWith;
using testing::TestConsumer;
using testing::UniqueName;

// Ignores the requested backoff and waits 20 ms instead. Waiting through the context lets its end
// cut the pause short.
bool fastRetry(const base::Context& ctx, std::chrono::seconds) {
  return ctx.WaitFor(std::chrono::milliseconds(20));
}

// Leaves the other parameters at their defaults; the refused declaration below depends on that
// difference.
ExchangeParams topic(const std::string& name) { return {.Name = name, .Kind = "topic"}; }

TEST(Publisher, PublishesOnItsExchangeWithTraceHeadersWhenAsked) {
  auto conn = ConnectLocal();
  const std::string exchange = UniqueName("pub");
  // Created before the first publish, because a topic exchange drops a message that no bound queue
  // matches. "a.#" covers both keys used here, "a.b" and "a.c".
  TestConsumer consumer(exchange, "a.#");
  auto plain = NewPublisher(conn, topic(exchange), PublisherWithLogger(nullptr));
  ASSERT_THAT(plain, IsOk());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the publish
  // succeeded.
  ASSERT_FALSE(
      (*plain)->Publish(base::Context::Background(), "a.b", false, false, {.body = "line\n"}));
  auto delivery = consumer.Next();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, "line\n");
  EXPECT_EQ(delivery->routing_key, "a.b");
  EXPECT_EQ(delivery->exchange, exchange);
  // Without trace injection the publisher must add nothing of its own: no header table, no content
  // type and a delivery mode left at 0.
  EXPECT_FALSE(delivery->headers);
  EXPECT_TRUE(delivery->ContentType.empty());
  EXPECT_EQ(delivery->delivery_mode, 0);

  // Declaring the same exchange again with equal parameters is accepted by the broker, so both
  // publishers can share it.
  auto traced = NewPublisher(conn, topic(exchange), PublisherWithLogger(nullptr),
                             PublisherWithTraceInjection());
  ASSERT_THAT(traced, IsOk());
  // The publish must get the context returned by Start, since that one carries the span; the
  // background context would have no trace to inject.
  auto [ctx, span] = base::trace::GetTracer("test").Start(base::Context::Background(), "publish");
  ASSERT_FALSE((*traced)->Publish(ctx, "a.c", false, false, {.body = "traced"}));
  delivery = consumer.Next();
  ASSERT_TRUE(delivery && delivery->headers);
  auto traceparent = delivery->headers->find("traceparent");
  ASSERT_NE(traceparent, delivery->headers->end());
  // A traceparent value joins version, trace id, parent id and flags with dashes, so searching for
  // the trace id inside it is enough.
  EXPECT_NE(std::get<std::string>(traceparent->second).find(span->context().trace_id.Hex()),
            std::string::npos);
  EXPECT_FALSE((*plain)->Close());
}

TEST(Publisher, DeclarationRefusedFailsCreation) {
  auto conn = ConnectLocal();
  const std::string exchange = UniqueName("durable");
  ExchangeParams durable = topic(exchange);
  // The exchange exists with these two flags set, and the second publisher asks for the same name
  // without them. AMQP answers such a mismatch with 406, precondition failed.
  durable.Durable = true;
  durable.AutoDelete = true;
  auto first = NewPublisher(conn, durable, PublisherWithLogger(nullptr));
  ASSERT_THAT(first, IsOk());
  auto second = NewPublisher(conn, topic(exchange), PublisherWithLogger(nullptr));
  ASSERT_FALSE(second);
  EXPECT_THAT(second,
              ErrorText(StartsWith(
                  "tools rabbitmq NewPublisher prepareChannelAndTransport failed: tools rabbitmq "
                  "Publisher prepareChannelAndTransport declareAndBind failed: tools rabbitmq "
                  "Publisher declareAndBind ExchangeDeclare failed: Exception (406)")));
}

TEST(Publisher, RetriesThroughAnOutageBrokenAfterElevenFailuresThenRecovers) {
  auto conn = ConnectLocal();
  const std::string exchange = UniqueName("retry");
  // Atomic because the sleeper increments it on the publishing thread while the test thread polls
  // it. It is declared before the publisher, whose sleeper holds a reference to it, and so
  // outlives it.
  std::atomic<int> waits{0};
  auto publisher =
      NewPublisher(conn, topic(exchange), PublisherWithRetries(), PublisherWithLogger(nullptr),
                   PublisherWithBackoffSleeper([&](const base::Context& ctx, auto) {
                     ++waits;
                     return ctx.WaitFor(std::chrono::milliseconds(20));
                   }));
  ASSERT_THAT(publisher, IsOk());
  EXPECT_FALSE((*publisher)->Broken());

  BrokerOutage outage;
  // A publish whose context ends during the outage gives up with the backoff's error.
  auto [short_ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  // At 20 ms a wait, the 100 ms deadline leaves room for about five rounds before the context
  // ends.
  base::Error gave_up = (*publisher)->Publish(short_ctx, "k", false, false, {.body = "x"});
  EXPECT_THAT(gave_up, ErrorText(StartsWith("tools rabbitmq Publish BackoffRetry failed")));

  // Drops the waits counted by the publish that gave up, so the loop below counts only those of
  // the next one.
  waits = 0;
  // Publish blocks while it retries, so it runs on its own thread. Its context has no deadline;
  // only the broker's return can let it succeed.
  auto pending = std::async(std::launch::async, [&] {
    return (*publisher)->Publish(base::Context::Background(), "k", false, false, {.body = "y"});
  });
  while (waits.load() < 12) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop has seen the sleeper entered for the twelfth time, which puts the publisher past the
  // eleven failures named in the test.
  EXPECT_TRUE((*publisher)->Broken());
  outage.End();
  ASSERT_EQ(pending.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // The message first tried during the outage went out in the end, and that success must also
  // clear the broken state.
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE((*publisher)->Broken());
}

TEST(Publisher, AfterTheWatcherEndedPublishIsTriedOnce) {
  auto conn = ConnectLocal();
  auto publisher =
      NewPublisher(conn, topic(UniqueName("closed")), PublisherWithRetries(),
                   PublisherWithLogger(nullptr), PublisherWithBackoffSleeper(fastRetry));
  ASSERT_THAT(publisher, IsOk());
  ASSERT_FALSE((*publisher)->Close());
  base::Error err;
  // The watcher ends shortly after the close; until then a publish still retries.
  for (int i = 0; i < 100; ++i) {
    // Stops at the first failing publish; a hundred publishes without an error would leave err
    // empty and fail the check below.
    err = (*publisher)->Publish(base::Context::Background(), "k", false, false, {});
    if (err) break;
  }
  // The prefix names retryPublish, not the BackoffRetry of an abandoned retry loop, although this
  // publisher was created with retries.
  EXPECT_THAT(err, ErrorText(StartsWith("tools rabbitmq Publisher Publish retryPublish failed")));
  EXPECT_TRUE((*publisher)->Close());  // the channel was closed already
}

}  // namespace
}  // namespace zeduve::tools::rabbitmq
