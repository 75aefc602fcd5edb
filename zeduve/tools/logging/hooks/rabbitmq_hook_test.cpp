/*
 * Runs the broker output against a real local broker, comparing what a consumer receives with the
 * lines in the log file. The fixture installs shipping on a logger of its own, with a log file in
 * a temporary directory and a connection whose reconnection waits pass through a gate. Outage
 * tests follow a fixed order: close the gate, stop the broker, see the connection lost, log, bring
 * the broker back, and open the gate. Where deliveries matter, the consumer is bound before the
 * gate opens, because the exchange does not keep messages for later bindings.
 */
#include "zeduve/tools/logging/hooks/rabbitmq_hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/matchers.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace zeduve::tools::logging::hooks {
namespace {

using base::testing::ErrorContains;
using base::testing::ErrorText;
using base::testing::IsOk;
using rabbitmq::BrokerConnection;
using rabbitmq::testing::BrokerOutage;
using rabbitmq::testing::LocalBroker;
using rabbitmq::testing::Rabbitmqctl;
using rabbitmq::testing::TestConsumer;
using rabbitmq::testing::UniqueName;
using ::testing::StartsWith;

// Reconnection waits held while the gate is closed, so a test can prepare the broker (its consumer
// and the exchange) before the service reconnects.
class Gate {
 public:
  void Close() { open_ = false; }
  void Open() { open_ = true; }
  // Serves as the connection's backoff wait. It passes on a true result of `ctx.WaitFor` at once,
  // even with the gate closed, so a closed gate cannot hold up a connection that is being shut
  // down.
  bool Wait(const base::Context& ctx) {
    while (!open_.load()) {
      if (ctx.WaitFor(std::chrono::milliseconds(20))) return true;
    }
    // Keeps a short pause between attempts when the gate is open, so failed reconnections do not
    // spin.
    return ctx.WaitFor(std::chrono::milliseconds(20));
  }

 private:
  std::atomic<bool> open_{true};
};

class RabbitmqHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / UniqueName("hook");
    path_ = (dir_ / "service.log").string();
    connection_ = rabbitmq::testing::ConnectLocal(
        [this](const base::Context& ctx, std::chrono::seconds) { return gate_.Wait(ctx); });
    logger_ = std::make_shared<system_logger::SystemLogger>();
  }

  // Lets go of the logger first, then of the hook, whose destructor joins the shipper, and of the
  // connection after both. The directory goes last because the logger's file output writes in it.
  void TearDown() override {
    logger_.reset();
    hook_.reset();
    connection_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Level 4 lets info and warning records through and holds back debug ones, which the first test
  // relies on.
  void install(size_t queue_size = kDefaultLogQueueSize) {
    auto hook = InstallShipping(path_, "ruzovezu-vod", 4, connection_, 42,
                                {.queue_size = queue_size,
                                 .publisher_options = {rabbitmq::PublisherWithBackoffSleeper(
                                     [](const base::Context& ctx, auto) {
                                       // A fixed short pause replaces the publisher's backoff, so
                                       // shipping resumes soon after the connection is back.
                                       return ctx.WaitFor(std::chrono::milliseconds(50));
                                     })}},
                                logger_);
    ASSERT_THAT(hook, IsOk());
    hook_ = *hook;
  }

  std::vector<std::string> FileLines(const std::string& containing) {
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      // `getline` strips the line end; it is put back because the shipped body includes it and the
      // tests compare the two exactly.
      if (line.find(containing) != std::string::npos) lines.push_back(line + "\n");
    }
    return lines;
  }

  // Whether the connection noticed the broker's loss within 5 s; publishing fails from then on
  // until it is rebuilt.
  bool ConnectionLost() {
    // 250 rounds of 20 ms make the 5 s.
    for (int i = 0; i < 250 && connection_->IsAlive(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return !connection_->IsAlive();
  }

  // Until every record logged so far is in the file and on the broker.
  bool flush() {
    // The file output is flushed first, since `FileLines` reads the file directly and would miss
    // lines still held in memory. The hook is then drained separately, as its queue is its own.
    logger_->Current().core()->Flush();
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    return hook_->Flush(ctx);
  }

  std::filesystem::path dir_;
  std::string path_;
  // Declared before `connection_`, whose backoff callback uses it, so it is destroyed later.
  Gate gate_;
  std::shared_ptr<rabbitmq::Connection> connection_;
  std::shared_ptr<system_logger::SystemLogger> logger_;
  std::shared_ptr<RabbitmqHook> hook_;
};

TEST_F(RabbitmqHookTest, ShipsEachRecordAsItsFileLineExceptSuppressedOnes) {
  // Bound before anything is logged: the broker discards a message that matches no binding. The
  // pattern `#` matches every routing key, so a record sent under a wrong key would be seen too.
  TestConsumer consumer("logstash", "#");
  install();
  const base::Context ctx = base::Context::Background();
  logger_->InfofWithCtx(ctx, "first record {}", 1);
  logger_->InfofWithCtx(WithShippingDisabled(ctx), "suppressed record");
  logger_->DebugfWithCtx(ctx, "below the threshold");
  logger_->WarningfWithCtx(ctx, "second record");
  ASSERT_TRUE(flush());

  const auto first = FileLines("first record");
  const auto second = FileLines("second record");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(FileLines("suppressed record").size(), 1u);  // in the file, not on the broker
  EXPECT_NE(first[0].find("instanceID=42"), std::string::npos) << first[0];

  auto delivery = consumer.Next();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->routing_key, "logstash.ruzovezu-vod.system");
  EXPECT_EQ(delivery->body, first[0]);
  // The body alone is the record, so headers, content type, delivery mode and priority all arrive
  // unset.
  EXPECT_FALSE(delivery->headers);
  EXPECT_TRUE(delivery->ContentType.empty());
  EXPECT_EQ(delivery->delivery_mode, 0);
  EXPECT_EQ(delivery->priority, 0);
  delivery = consumer.Next();
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->body, second[0]);
  // The suppressed record and the debug record were logged before the second record, so a shipped
  // copy would already have upset the order checked above; this looks for anything extra after it.
  EXPECT_FALSE(consumer.Next(std::chrono::milliseconds(300)));
}

TEST_F(RabbitmqHookTest, RecordsLoggedDuringAnOutageArriveInOrderAfterReconnection) {
  install();
  constexpr int kRecords = 200;
  std::chrono::nanoseconds slowest{0};
  std::chrono::nanoseconds total{0};
  {
    gate_.Close();
    BrokerOutage outage;
    // Logging starts only once the loss is noticed, so no record can go out over the old
    // connection.
    ASSERT_TRUE(ConnectionLost());
    for (int i = 0; i < kRecords; ++i) {
      const auto start = std::chrono::steady_clock::now();
      logger_->InfofWithCtx(base::Context::Background(), "during outage {}", i);
      const auto took = std::chrono::steady_clock::now() - start;
      // Timed per call, since a single call that waited for the broker would hardly show in the
      // mean of 200.
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
      total += took;
    }
    outage.End();
    // The broker forgot the non-durable exchange; the consumer's binding must exist before the
    // records are published again.
    TestConsumer consumer("logstash", "logstash.ruzovezu-vod.system");
    gate_.Open();
    ASSERT_TRUE(flush());
    EXPECT_TRUE(connection_->IsAlive());

    const auto lines = FileLines("during outage");
    ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords));
    for (const std::string& line : lines) {
      // Each file line is matched with the next delivery, which checks order, loss and duplicates
      // before the last line in one pass.
      auto delivery = consumer.Next();
      ASSERT_TRUE(delivery) << "missing " << line;
      EXPECT_EQ(delivery->body, line);
    }
  }
  // The figure the mended fault is about: logging does not wait for the broker.
  std::printf("logging while the broker is down: %d calls, mean %.1f us, slowest %.1f us\n",
              kRecords, std::chrono::duration<double, std::micro>(total).count() / kRecords,
              std::chrono::duration<double, std::micro>(slowest).count());
}

// The service drains at the end of its run and the exit handlers drain again: with the broker
// gone, only the first waits out its limit.
TEST_F(RabbitmqHookTest, AnExitDrainThatRanOutOfTimeIsNotWaitedForAgain) {
  install();
  gate_.Close();
  BrokerOutage outage;
  ASSERT_TRUE(ConnectionLost());
  logger_->InfofWithCtx(base::Context::Background(), "held at exit");
  // Holds whether the shipper has already taken the record or not, because `Waiting` adds the line
  // in flight to the queue's length.
  ASSERT_EQ(hook_->Waiting(), 1u);
  auto timed = [&] {
    const auto started = std::chrono::steady_clock::now();
    hook_->WriteHeldLines();
    return std::chrono::steady_clock::now() - started;
  };
  // The first drain uses up its 2 s; 100 ms are allowed for timer tolerance, so at least 1.9 s
  // must pass. The second finds the timeout flag set and returns without waiting.
  EXPECT_GE(timed(), RabbitmqHook::kExitDrainLimit - std::chrono::milliseconds(100));
  EXPECT_LT(timed(), std::chrono::milliseconds(500));
  // The broker is back before the gate opens, so reconnection is not tried against a stopped one.
  outage.End();
  gate_.Open();
}

TEST_F(RabbitmqHookTest, AFullQueueDropsTheOldestAndReportsTheCountLocally) {
  install(/*queue_size=*/5);
  {
    gate_.Close();
    BrokerOutage outage;
    ASSERT_TRUE(ConnectionLost());
    logger_->InfofWithCtx(base::Context::Background(), "kept in flight");
    // Let the shipper take the first record, which it retries until the broker is back.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // With the first record in flight, bursts 0 to 4 fill the five places and each of 5 to 19
    // pushes out the oldest. That drops 0 to 14, fifteen records, and leaves 15 to 19.
    for (int i = 0; i < 20; ++i) logger_->InfofWithCtx(base::Context::Background(), "burst {}", i);
    outage.End();
    TestConsumer consumer("logstash", "logstash.ruzovezu-vod.system");
    gate_.Open();
    ASSERT_TRUE(flush());

    std::vector<std::string> shipped;
    // Ends when nothing arrives for 500 ms, so an unexpected extra record would be collected and
    // fail the comparison.
    while (auto delivery = consumer.Next(std::chrono::milliseconds(500))) {
      shipped.push_back(delivery->body);
    }
    std::vector<std::string> want = FileLines("kept in flight");
    for (int i = 15; i < 20; ++i) {
      // The closing quote ties the number to the end of the message.
      auto line = FileLines(fmt::format("burst {}\"", i));
      ASSERT_EQ(line.size(), 1u);
      want.push_back(line[0]);
    }
    EXPECT_EQ(shipped, want);
  }
  EXPECT_EQ(hook_->Dropped(), 15u);
  // The reports reach the file (and standard output) only, and add up to every dropped record.
  uint64_t reported = 0;
  const std::string marker = "logs RabbitmqHook: dropped ";
  for (const std::string& line : FileLines(marker)) {
    // `stoull` stops at the first character that is not a digit, so it reads just the count after
    // the marker. The sum is checked rather than the number of reports, which depends on timing:
    // the first drop may report 1 and the shipper the other 14 later.
    reported += std::stoull(line.substr(line.find(marker) + marker.size()));
  }
  EXPECT_EQ(reported, 15u);
}

TEST(InstallShipping, ARefusedExchangeLeavesTheLoggerAsItWas) {
  // A virtual host of its own where "logstash" already exists with other properties.
  const std::string vhost = UniqueName("refused");
  ASSERT_EQ(Rabbitmqctl({"add_vhost", vhost}), 0);
  ASSERT_EQ(Rabbitmqctl({"set_permissions", "-p", vhost, LocalBroker().user, ".*", ".*", ".*"}), 0);
  rabbitmq::DialConfig config = LocalBroker();
  config.vhost = vhost;
  {
    auto admin = BrokerConnection::Dial(config);
    ASSERT_THAT(admin, IsOk());
    auto channel = (*admin)->Channel();
    ASSERT_TRUE(channel);
    // Creates the exchange as durable, while the publisher declares it non-durable; the broker
    // refuses to redeclare an exchange with different properties.
    ASSERT_FALSE(
        (*channel)->ExchangeDeclare({.Name = "logstash", .Kind = "topic", .Durable = true}));

    auto live = BrokerConnection::Dial(config);
    ASSERT_THAT(live, IsOk());
    auto connection = rabbitmq::NewConnection(
        *live, [config] { return BrokerConnection::Dial(config); },
        rabbitmq::ConnectionWithLogger(std::make_shared<NopLogger>()));
    auto logger = std::make_shared<system_logger::SystemLogger>();
    const auto path = std::filesystem::temp_directory_path() / UniqueName("refused.log");
    auto hook = InstallShipping(path.string(), "ruzovezu-vod", 4, connection, 1, {}, logger);
    ASSERT_FALSE(hook);
    EXPECT_THAT(hook,
                ErrorText(StartsWith(
                    "tools logs_producer NewLogsPublisher LogsPublisher failed: tools rabbitmq "
                    "NewPublisher prepareChannelAndTransport failed: ")));
    // 406 is the AMQP reply code for a failed precondition, which shows that the refusal came from
    // the broker and not from a failed connection.
    EXPECT_THAT(hook, ErrorContains("406"));
    // Logging after the failure would create the file if the new outputs had been installed.
    logger->InfofWithCtx(base::Context::Background(), "goes nowhere");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // Runs after the inner block, so the test's own handles to the connections are released before
  // their virtual host is deleted.
  EXPECT_EQ(Rabbitmqctl({"delete_vhost", vhost}), 0);
}

}  // namespace
}  // namespace zeduve::tools::logging::hooks
