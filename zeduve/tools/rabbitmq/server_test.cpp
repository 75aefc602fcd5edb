/*
 * Runs the consumer server against a live local broker and checks how a delivery moves through a
 * chain of handlers and that consumption resumes after the broker goes down and comes back. Each
 * test builds a router, runs ListenAndServe on a second thread and publishes from the test thread
 * over a separate connection. The handlers report by adding strings to a Journal, and the test
 * thread waits for the strings it expects. Shutdown has to come before the serving future is read,
 * because that future becomes ready only when ListenAndServe returns.
 */
#include "zeduve/tools/rabbitmq/server.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/testing/matchers.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace zeduve::tools::rabbitmq {
namespace {

using base::testing::IsOk;
using testing::BrokerOutage;
using testing::ConnectLocal;
using testing::LocalBroker;
using testing::UniqueName;

// What the handlers saw, shared with the test thread.
struct Journal {
  base::Mutex mu;
  // In order of arrival, with duplicates kept. Nothing is ever removed, so waiting for an event
  // that already happened still succeeds.
  std::vector<std::string> events GUARDED_BY(mu);
  base::CondVar cv;

  void Add(std::string event) {
    base::MutexLock lock(mu);
    events.push_back(std::move(event));
    cv.NotifyAll();
  }
  // Searches the whole history, not just new entries. With a timeout of zero the tests use it as a
  // poll.
  bool WaitFor(const std::string& event, std::chrono::seconds timeout = std::chrono::seconds(10)) {
    base::MutexLock lock(mu);
    return cv.WaitFor(mu, timeout, [&]() REQUIRES(mu) {
      return std::find(events.begin(), events.end(), event) != events.end();
    });
  }
  std::vector<std::string> Snapshot() {
    base::MutexLock lock(mu);
    return events;
  }
};

// Publishes on a connection of its own.
class Sender {
 public:
  Sender() {
    auto conn = BrokerConnection::Dial(LocalBroker());
    EXPECT_THAT(conn, IsOk());
    conn_ = *conn;
    channel_ = *conn_->Channel();
  }
  // The broker closes a channel that publishes to an exchange the server has not declared yet, so
  // a publish that fails is repeated once on a new channel.
  void Send(const std::string& exchange, const std::string& key, const std::string& body) {
    if (!channel_->Publish(exchange, key, false, false, {.body = body})) return;
    auto channel = conn_->Channel();
    // A fatal assertion leaves only Send, not the test that called it; the caller's loop carries
    // on.
    ASSERT_THAT(channel, IsOk());
    channel_ = *channel;
    EXPECT_FALSE(channel_->Publish(exchange, key, false, false, {.body = body}));
  }

 private:
  std::shared_ptr<BrokerConnection> conn_;
  std::shared_ptr<BrokerChannel> channel_;
};

QueueParams expiringQueue(const std::string& name) {
  // Survives the server's channels (so requeued messages can be checked) but not the test run.
  return {.Name = name, .Args = {{"x-expires", int64_t{60'000}}}};
}

TEST(Server, RoutesDeliveriesThroughHandlerChains) {
  // The queue can outlive a run by up to a minute, so a fixed name could pick up messages from an
  // earlier run.
  const std::string exchange = UniqueName("srv");
  const std::string queue = UniqueName("srv-q");
  Journal journal;
  Router router;
  router
      .Group(expiringQueue(queue), {.Name = exchange, .Kind = "topic", .AutoDelete = true},
             {.PrefetchCount = 10}, {.ConsumerName = "test-consumer"}, GroupWithWorkers(2))
      .Route(
          "order.*",
          [&](DeliveryContext& dc) {
            journal.Add("first " + dc.Delivery.body);
            dc.Next();  // runs the rest of the chain now
            // Next returns after the second handler has finished, so one message is journalled as
            // "first", "second", "first done".
            journal.Add("first done " + dc.Delivery.body);
          },
          [&](DeliveryContext& dc) {
            boost::json::value body;
            const bool bound = !dc.BindJSON(body);
            const bool acked = dc.Ack();
            // AMQP treats a second acknowledgement of the same delivery tag as a channel error, so
            // the repeat must not reach the broker; the test expects it to return true all the
            // same.
            const bool again = dc.Ack();  // acknowledged once; the channel stays open
            journal.Add(fmt::format("second {} {} {} {}", dc.Delivery.body, bound, acked, again));
          })
      .Route(
          "reject.#",
          [&](DeliveryContext& dc) {
            // The first outcome stands: after this Nack, both the Ack and the second Nack must
            // return false, hence "rejected true false false".
            const bool nacked = dc.Nack(false, base::Error::New("bad message"));
            const bool acked = dc.Ack();
            const bool again = dc.Nack(false, base::Error::New("twice"));
            journal.Add(fmt::format("rejected {} {} {}", nacked, acked, again));
          },
          [&](DeliveryContext&) { journal.Add("after reject"); });

  auto conn = ConnectLocal();
  auto server = NewServer(conn, router, ServerWithLogger(nullptr));
  // std::launch::async forces a separate thread. A deferred call would not start serving until
  // get(), and the loop below would publish to nobody.
  auto serving = std::async(std::launch::async,
                            [&] { return server->ListenAndServe(base::Context::Background()); });
  Sender sender;
  // The server declares the exchange; publish once it exists.
  for (int i = 0; i < 100 && journal.Snapshot().empty(); ++i) {
    sender.Send(exchange, "order.new", "{\"id\":1}");
    if (journal.WaitFor("second {\"id\":1} true true true", std::chrono::seconds(0))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // The loop also ends as soon as the journal holds anything, perhaps only the "first" entry, so
  // the complete chain still has to be awaited.
  ASSERT_TRUE(journal.WaitFor("second {\"id\":1} true true true"));
  ASSERT_TRUE(journal.WaitFor("first done {\"id\":1}"));
  sender.Send(exchange, "order.next", "not json");
  ASSERT_TRUE(journal.WaitFor("second not json false true true"));
  sender.Send(exchange, "reject.it", "r");
  ASSERT_TRUE(journal.WaitFor("rejected true false false"));
  // Straight to the queue through the default exchange: the key matches no pattern.
  sender.Send("", queue, "unmatched");
  // Leaves time for the server to receive the message before Shutdown; the redelivered check below
  // depends on that.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  EXPECT_FALSE(server->Shutdown(base::Context::Background()));
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(serving.get());
  for (const auto& event : journal.Snapshot()) EXPECT_NE(event, "after reject");

  // The unmatched message was neither acknowledged nor rejected: the broker requeued it when the
  // server's channels closed, and it is the only message left.
  auto reader = BrokerConnection::Dial(LocalBroker());
  ASSERT_TRUE(reader);
  auto channel = (*reader)->Channel();
  ASSERT_TRUE(channel);
  auto stream = (*channel)->Consume(queue, "", true, false, false, false, {});
  ASSERT_THAT(stream, IsOk());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  auto left = (*stream)->Receive(ctx);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->body, "unmatched");
  // The flag shows that the broker had already handed the message to the server, rather than it
  // having stayed in the queue.
  EXPECT_TRUE(left->redelivered);
  auto [short_ctx, short_cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(300));
  EXPECT_FALSE((*stream)->Receive(short_ctx));
}

// The queue is neither durable nor kept without consumers, so it is gone after the outage. "after"
// can arrive only if the same server declares, binds and consumes again.
TEST(Server, RebindsAfterABrokerRestart) {
  const std::string exchange = UniqueName("rebind");
  Journal journal;
  Router router;
  router
      .Group({.Name = UniqueName("rebind-q"), .AutoDelete = true},
             {.Name = exchange, .Kind = "topic", .AutoDelete = true}, {}, {})
      .Route("#", [&](DeliveryContext& dc) {
        dc.Ack();
        journal.Add(dc.Delivery.body);
      });
  auto conn = ConnectLocal();
  auto server = NewServer(conn, router, ServerWithLogger(nullptr));
  auto serving = std::async(std::launch::async,
                            [&] { return server->ListenAndServe(base::Context::Background()); });
  auto deliver = [&](const std::string& body) {
    // A new connection for each call, since one opened before the outage does not survive it. The
    // broker drops messages sent while no queue is bound, which is why the publish is repeated.
    Sender sender;
    for (int i = 0; i < 100; ++i) {
      sender.Send(exchange, "any.key", body);
      if (journal.WaitFor(body, std::chrono::seconds(0))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return journal.WaitFor(body, std::chrono::seconds(1));
  };
  ASSERT_TRUE(deliver("before"));
  { BrokerOutage outage; }
  // Not fatal, so that a missing delivery still lets the test go on to Shutdown.
  EXPECT_TRUE(deliver("after"));
  EXPECT_FALSE(server->Shutdown(base::Context::Background()));
  ASSERT_EQ(serving.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(serving.get());
}

}  // namespace
}  // namespace zeduve::tools::rabbitmq
