/*
 * Gives tests access to the local RabbitMQ node in two ways: over AMQP for traffic, and through
 * the rabbitmqctl command to stop and start the broker. The connection helpers share the settings
 * from LocalBroker, though a TestConsumer can be given others. Setup failures are thrown as
 * std::runtime_error, while cleanup, which also runs from destructors, discards its errors.
 */
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace zeduve::tools::rabbitmq::testing {
namespace {

std::string env(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value && *value ? value : fallback;
}

// Inside single quotes the shell expands nothing. A quote in the word closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool brokerServes() {
  auto conn = BrokerConnection::Dial(LocalBroker());
  if (!conn) return false;
  (void)(*conn)->Close();
  return true;
}

}  // namespace

DialConfig LocalBroker() {
  DialConfig config;
  config.Host = "127.0.0.1";
  config.port = 5672;
  config.user = env("RV_RABBITMQ_USER", "guest");
  config.Password = env("RV_RABBITMQ_PASSWORD", "vorpa");
  return config;
}

int Rabbitmqctl(const std::vector<std::string>& args) {
  std::string command =
      fmt::format("rabbitmqctl -q -n {}", shellQuote(env("RABBITMQ_NODENAME", "rabbit@localhost")));
  for (const std::string& arg : args) command.append(" ").append(shellQuote(arg));
  command += " >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  // std::system returns a wait status, so the exit code has to be unpacked. A command killed by a
  // signal, or a failed system call, gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::shared_ptr<Connection> ConnectLocal(BackoffSleeper sleeper,
                                         const std::shared_ptr<std::atomic<int>>& dials) {
  if (!sleeper) {
    sleeper = [](const base::Context& ctx, std::chrono::seconds) {
      return ctx.WaitFor(std::chrono::milliseconds(50));
    };
  }
  auto live = BrokerConnection::Dial(LocalBroker());
  if (!live) throw std::runtime_error(live.error().Text());
  return NewConnection(
      *live,
      [dials]() {
        // Counted before dialling, so failed attempts are included.
        if (dials) ++*dials;
        return BrokerConnection::Dial(LocalBroker());
      },
      ConnectionWithLogger(std::make_shared<NopLogger>()), ConnectionWithBackoffSleeper(sleeper));
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The process id separates test binaries running at the same time and the counter separates
  // calls within one, as in srv-4711-0 and srv-4711-1.
  return fmt::format("{}-{}-{}", prefix, getpid(), counter.fetch_add(1));
}

BrokerOutage::BrokerOutage() {
  // stop_app stops RabbitMQ but leaves its Erlang node running, so rabbitmqctl can still reach the
  // node to start it again.
  if (Rabbitmqctl({"stop_app"}) != 0) throw std::runtime_error("rabbitmqctl stop_app failed");
  down_ = true;
}

BrokerOutage::~BrokerOutage() { End(); }

void BrokerOutage::End() {
  if (!down_) return;
  // Cleared first, so the destructor does nothing after an explicit End.
  down_ = false;
  (void)Rabbitmqctl({"start_app"});
  (void)Rabbitmqctl({"await_startup", "--timeout", "60"});
  for (int i = 0; i < 100 && !brokerServes(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TestConsumer::TestConsumer(const std::string& exchange, const std::string& binding_key,
                           const DialConfig& config) {
  auto conn = BrokerConnection::Dial(config);
  if (!conn) throw std::runtime_error(conn.error().Text());
  conn_ = *conn;
  auto channel = conn_->Channel();
  if (!channel) throw std::runtime_error(channel.error().Text());
  channel_ = *channel;
  if (base::Error err = channel_->ExchangeDeclare({.Name = exchange, .Kind = "topic"})) {
    throw std::runtime_error(err.Text());
  }
  // An empty name lets the broker choose one; the bind and consume calls below must use the name
  // it returns.
  auto queue = channel_->QueueDeclare({.Name = "", .AutoDelete = true, .Exclusive = true});
  if (!queue) throw std::runtime_error(queue.error().Text());
  if (base::Error err = channel_->QueueBind(queue->Name, binding_key, exchange, false, {})) {
    throw std::runtime_error(err.Text());
  }
  auto stream = channel_->Consume(queue->Name, "", /*auto_ack=*/true, false, false, false, {});
  if (!stream) throw std::runtime_error(stream.error().Text());
  stream_ = *stream;
}

TestConsumer::~TestConsumer() {
  stream_.reset();
  channel_.reset();
  if (conn_) (void)conn_->Close();
}

std::optional<Delivery> TestConsumer::Next(std::chrono::milliseconds timeout) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  return stream_->Receive(ctx);
}

}  // namespace zeduve::tools::rabbitmq::testing
