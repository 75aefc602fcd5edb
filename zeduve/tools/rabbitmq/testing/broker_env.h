// Helpers for tests against the local broker that scripts/start-rabbitmq starts: dial settings,
// rabbitmqctl, broker restarts and a plain consumer that records what an exchange receives.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "zeduve/tools/backoff.h"
#include "zeduve/tools/rabbitmq/broker.h"
#include "zeduve/tools/rabbitmq/connection.h"
#include "zeduve/tools/rabbitmq/types.h"

namespace zeduve::tools::rabbitmq::testing {

// The local broker with the account of the service's default configuration (guest/vorpa, or
// RV_RABBITMQ_USER / RV_RABBITMQ_PASSWORD).
DialConfig LocalBroker();

// Runs rabbitmqctl against the local node (RABBITMQ_NODENAME, by default rabbit@localhost) with
// the arguments, each passed as one word; returns the exit status.
int Rabbitmqctl(const std::vector<std::string>& args);

// A reconnecting connection to the local broker that logs nothing. `sleeper` replaces the waits
// between reconnection dials (50 ms each by default); `dials` counts the dials after the first.
std::shared_ptr<Connection> ConnectLocal(BackoffSleeper sleeper = {},
                                         const std::shared_ptr<std::atomic<int>>& dials = nullptr);

// A name no other test uses.
std::string UniqueName(const std::string& prefix);

// Stops the broker application; the destructor starts it again (and waits until it serves), so a
// failing test never leaves the broker down.
class BrokerOutage {
 public:
  BrokerOutage();
  ~BrokerOutage();
  // Starts the broker again now; returns once it accepts connections.
  void End();

 private:
  bool down_ = false;
};

// Consumes, with automatic acknowledgement, from a new exclusive queue bound to `exchange` (which
// it declares as a non-durable topic exchange) with `binding_key`.
class TestConsumer {
 public:
  TestConsumer(const std::string& exchange, const std::string& binding_key,
               const DialConfig& config = LocalBroker());
  ~TestConsumer();
  // The next delivery, or nullopt after `timeout`.
  std::optional<Delivery> Next(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::shared_ptr<BrokerConnection> conn_;
  std::shared_ptr<BrokerChannel> channel_;
  std::shared_ptr<DeliveryStream> stream_;
};

}  // namespace zeduve::tools::rabbitmq::testing
