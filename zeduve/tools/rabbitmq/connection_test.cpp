/*
 * Exercises the broker connection, the reconnecting connection and the settings parser, with all
 * but the last test needing a RabbitMQ broker on the local machine. The first three tests dial a
 * single connection directly and check login, heartbeats and channel isolation. The next two go
 * through the reconnecting connection and watch its notification queues while the broker goes away
 * or the connection is closed. Names come from UniqueName so that exchanges, users and virtual
 * hosts left on the broker do not collide. An error value converts to true when it holds an error,
 * so EXPECT_FALSE around a call means that it succeeded.
 */
#include "zeduve/tools/rabbitmq/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/testing/matchers.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace zeduve::tools::rabbitmq {
namespace {

using base::testing::ErrorContains;
using base::testing::IsOk;
using testing::BrokerOutage;
using testing::ConnectLocal;
using testing::LocalBroker;
using testing::Rabbitmqctl;
using testing::TestConsumer;
using testing::UniqueName;

TEST(BrokerConnection, LogsInWithCredentialsThatAUrlWouldBreak) {
  // Every character that delimits URL parts, in the user, the password and the virtual host.
  const std::string user = UniqueName("us/er?#@:%");
  // Fixed, unlike the user and the virtual host, because a password need not be unique on the
  // broker.
  const std::string password = "pa/ss?wo#rd@:%";
  const std::string vhost = UniqueName("vh/os?t#@");
  ASSERT_EQ(Rabbitmqctl({"add_vhost", vhost}), 0);
  ASSERT_EQ(Rabbitmqctl({"add_user", user, password}), 0);
  ASSERT_EQ(Rabbitmqctl({"set_permissions", "-p", vhost, user, ".*", ".*", ".*"}), 0);

  DialConfig config = LocalBroker();
  config.user = user;
  config.Password = password;
  config.vhost = vhost;
  {
    // The inner block destroys the consumer, channel and connection before the user and virtual
    // host they depend on are deleted.
    const std::string exchange = UniqueName("creds");
    // The consumer has to exist before the publish: an exchange drops a non-mandatory message when
    // no queue is bound for it. The pattern "#" matches any routing key, including the "k" used
    // below.
    TestConsumer consumer(exchange, "#", config);
    auto conn = BrokerConnection::Dial(config);
    ASSERT_THAT(conn, IsOk());
    auto channel = (*conn)->Channel();
    ASSERT_THAT(channel, IsOk());
    ASSERT_FALSE((*channel)->Publish(exchange, "k", false, false, {.body = "hello"}));
    auto delivery = consumer.Next();
    ASSERT_TRUE(delivery);
    EXPECT_EQ(delivery->body, "hello");

    // Only the password changes from the login that just worked, so the refusal can come from
    // nothing else.
    config.Password = "wrong";
    auto refused = BrokerConnection::Dial(config);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused, ErrorContains("login to 127.0.0.1:5672"));
  }
  EXPECT_EQ(Rabbitmqctl({"delete_user", user}), 0);
  EXPECT_EQ(Rabbitmqctl({"delete_vhost", vhost}), 0);
}

TEST(BrokerConnection, EmptyVirtualHostIsTheDefaultAndIdleConnectionsStayUp) {
  DialConfig config = LocalBroker();
  config.vhost = "";
  // A short heartbeat: the broker drops a client that stays silent for two intervals, so this
  // connection lives only if its owner thread answers heartbeats while nothing is published.
  config.Heartbeat = std::chrono::seconds(1);
  auto conn = BrokerConnection::Dial(config);
  ASSERT_THAT(conn, IsOk());
  // Four seconds is twice the two silent one-second intervals the broker tolerates, so an
  // unanswered heartbeat would show as a closed connection.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE((*conn)->IsClosed());
  EXPECT_NE((*conn)->LocalAddr().find("127.0.0.1:"), std::string::npos);
  auto channel = (*conn)->Channel();
  ASSERT_THAT(channel, IsOk());
  EXPECT_FALSE((*channel)->ExchangeDeclare(
      {.Name = UniqueName("idle"), .Kind = "topic", .AutoDelete = true}));
  // The first close succeeds; repeating it reports ErrClosed instead of passing silently.
  EXPECT_FALSE((*conn)->Close());
  EXPECT_TRUE((*conn)->IsClosed());
  EXPECT_TRUE(base::Is((*conn)->Close(), ErrClosed()));
}

TEST(BrokerConnection, ChannelErrorsCloseOnlyThatChannel) {
  auto conn = BrokerConnection::Dial(LocalBroker());
  ASSERT_THAT(conn, IsOk());
  // Both channels share one connection, which is what lets the test tell a channel failure from a
  // connection failure.
  auto bad = (*conn)->Channel();
  auto good = (*conn)->Channel();
  ASSERT_TRUE(bad && good);
  const std::string name = UniqueName("kind");
  ASSERT_FALSE((*good)->ExchangeDeclare({.Name = name, .Kind = "topic", .AutoDelete = true}));
  // Redeclaring with other properties is refused and closes the channel that asked.
  base::Error err = (*bad)->ExchangeDeclare({.Name = name, .Kind = "fanout", .AutoDelete = true});
  // 406 is the AMQP reply code for a failed precondition, here the fanout kind against the
  // existing topic exchange.
  EXPECT_THAT(err, ErrorContains("406"));
  EXPECT_TRUE((*bad)->IsClosed());
  EXPECT_FALSE((*bad)->Publish(name, "k", false, false, {}).ok());
  EXPECT_FALSE((*good)->IsClosed());
  EXPECT_FALSE((*good)->Publish(name, "k", false, false, {}));
}

TEST(Connection, ReconnectsAfterABrokerRestartAndTellsReconnectSubscribers) {
  auto conn = ConnectLocal();
  // Room for one value keeps the event even if it arrives before the subscriber thread starts
  // waiting. Both subscriptions are made before the outage so that neither can miss it.
  auto reconnect = conn->NotifyReconnect(std::make_shared<NotifyQueue>(1));
  auto closed = conn->NotifyClose(std::make_shared<NotifyQueue>(1));
  auto before = conn->Live();

  std::optional<std::pair<size_t, base::Error>> event;
  // The thread alone writes the event, and the test reads it only after the join, so no lock is
  // needed. The 60 second limit keeps the join from hanging if no reconnection comes.
  std::thread subscriber([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
    event = Select(ctx, {reconnect.get(), closed.get()});
  });
  {
    BrokerOutage outage;
    // The loss is noticed asynchronously, so this polls for at most 100 waits of 20 ms, about 2
    // seconds.
    for (int i = 0; i < 100 && conn->IsAlive(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(conn->IsAlive());
  }
  subscriber.join();
  ASSERT_TRUE(event);
  // Index 0 is the reconnect queue, the first one given to Select.
  EXPECT_EQ(event->first, 0u);
  EXPECT_THAT(event->second, IsOk());
  EXPECT_TRUE(conn->IsAlive());
  EXPECT_NE(conn->Live(), before);
  // The close subscription was dropped by the broadcast: never offered, never closed.
  auto [short_ctx, cancel] =
      base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  // A closed queue would yield an engaged optional holding no error, so nullopt rules out both a
  // value and a close.
  EXPECT_FALSE(closed->Receive(short_ctx));

  auto channel = conn->Channel();
  ASSERT_THAT(channel, IsOk());
  EXPECT_FALSE((*channel)->ExchangeDeclare(
      {.Name = UniqueName("after"), .Kind = "topic", .AutoDelete = true}));
}

TEST(Connection, CloseTellsCloseSubscribersWithoutErrorAndStopsReconnecting) {
  auto dials = std::make_shared<std::atomic<int>>(0);
  auto conn = ConnectLocal({}, dials);
  auto closed = conn->NotifyClose(std::make_shared<NotifyQueue>(1));
  auto reconnect = conn->NotifyReconnect(std::make_shared<NotifyQueue>(1));
  conn->Close(base::Context::Background());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto got = closed->Receive(ctx);
  ASSERT_TRUE(got);
  // Checked apart from the presence of a result: a timeout would give nullopt, while a deliberate
  // close gives a result without an error.
  EXPECT_THAT(*got, IsOk());
  EXPECT_FALSE(conn->IsAlive());
  EXPECT_TRUE(conn->IsClosed());
  // A reconnection would dial within milliseconds with these waits.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(dials->load(), 0);
  conn->Close(base::Context::Background());  // a second close is ignored
}

TEST(Connection, SettingsBecomeDialConfig) {
  auto config = DialConfigFromSettings("u", "p", "::1", "5673", "");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->port, 5673);
  // An IPv6 host needs brackets, or its own colons could not be told from the one before the port.
  EXPECT_EQ(JoinHostPort(config->Host, "5673"), "[::1]:5673");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "5672"), "127.0.0.1:5672");
  // Covers empty, non-numeric, zero, above the 16-bit limit of 65535, and an embedded space, which
  // a parser stopping at the first non-digit would accept as 56.
  for (const char* port : {"", "x", "0", "70000", "56 72"}) {
    EXPECT_FALSE(DialConfigFromSettings("u", "p", "h", port, "")) << port;
  }
}

}  // namespace
}  // namespace zeduve::tools::rabbitmq
