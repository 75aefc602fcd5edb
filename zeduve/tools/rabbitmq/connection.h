// The service's one broker connection, kept alive across broker restarts and network failures.
//
// `Connection` wraps a live `BrokerConnection`. When the broker or the network closes it, a
// watcher thread dials again with the sigmoid backoff (up to 15 s between dials) until a dial
// succeeds, swaps the new connection in and tells the reconnect subscribers, which then open new
// channels and declare what they need again. `Close` ends the connection for good and tells the
// close subscribers.
//
// Subscriptions serve one event: after any broadcast both subscriber lists are empty, the queues
// of the event's kind have been offered the error (without waiting) and closed, and the queues of
// the other kind are dropped untouched. Subscribe again for the next event.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/backoff.h"
#include "zeduve/tools/rabbitmq/broker.h"
#include "zeduve/tools/rabbitmq/logging.h"
#include "zeduve/tools/rabbitmq/notify.h"
#include "zeduve/tools/rabbitmq/shared_slot.h"

namespace zeduve::tools::rabbitmq {

using ConnectionFactory = std::function<base::Result<std::shared_ptr<BrokerConnection>>()>;

class Connection;
using ConnectionOption = std::function<void(Connection&)>;

class Connection {
 public:
  // Prefer `NewConnection`, which applies options and starts the watcher.
  Connection(std::shared_ptr<BrokerConnection> connection, ConnectionFactory factory);
  // Stops the watcher. The live broker connection closes once nothing else holds it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Subscribes `queue` to the final close (offered no error after `Close`); returns it.
  std::shared_ptr<NotifyQueue> NotifyClose(std::shared_ptr<NotifyQueue> queue);
  // Subscribes `queue` to the end of the next reconnection (offered its error, if any).
  std::shared_ptr<NotifyQueue> NotifyReconnect(std::shared_ptr<NotifyQueue> queue);
  // False while a reconnection runs and for good after `Close`.
  bool IsAlive() const { return !reconnecting_.load(); }
  // Closes the live broker connection and stops reconnecting; close subscribers then receive no
  // error. Ignored while a reconnection runs or after an earlier `Close`. Never fails.
  void Close(const base::Context& ctx);

  // Forwarded to the live broker connection.
  base::Result<std::shared_ptr<BrokerChannel>> Channel();
  bool IsClosed() const;
  std::string LocalAddr() const;
  bool TLS() const { return false; }
  void NotifyBlocked(std::function<void(bool blocked, const std::string& reason)> listener);

  // The live broker connection.
  std::shared_ptr<BrokerConnection> Live() const { return live_.load(); }

 private:
  template <class... Options>
  friend std::shared_ptr<Connection> NewConnection(std::shared_ptr<BrokerConnection>,
                                                   ConnectionFactory, Options&&...);
  friend ConnectionOption ConnectionWithLogger(std::shared_ptr<Logger> logger,
                                               LogFormatter formatter);
  friend ConnectionOption ConnectionWithBackoffSleeper(BackoffSleeper sleeper);

  void start();
  void watchReconnect();
  base::Error attemptReconnect(const base::Context& ctx);
  void broadcast(bool close_event, const base::Error& err);

  SharedSlot<BrokerConnection> live_;
  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  ConnectionFactory connectionFactory_;
  std::atomic<bool> reconnecting_{false};
  std::atomic<bool> closed_{false};
  base::Mutex mu_;
  std::vector<std::shared_ptr<NotifyQueue>> notifyClose_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<NotifyQueue>> notifyReconnect_ GUARDED_BY(mu_);
  LoggerConfig loggerCfg_;
  // NOLINTEND(readability-identifier-naming)
  BackoffSleeper sleeper_;

  base::Context watch_ctx_;
  base::Canceler stop_watch_;
  std::thread watcher_;
};

// Logs through `logger` (the fallback logger by default); the connection does not use the
// formatter.
ConnectionOption ConnectionWithLogger(std::shared_ptr<Logger> logger, LogFormatter formatter = {});
// Replaces the waits of the reconnection backoff (tests).
ConnectionOption ConnectionWithBackoffSleeper(BackoffSleeper sleeper);

// Wraps `connection`, applies the options in order and starts the watcher.
template <class... Options>
std::shared_ptr<Connection> NewConnection(std::shared_ptr<BrokerConnection> connection,
                                          ConnectionFactory factory, Options&&... options) {
  auto conn = std::make_shared<Connection>(std::move(connection), std::move(factory));
  (ConnectionOption(std::forward<Options>(options))(*conn), ...);
  conn->start();
  return conn;
}

// The dial settings of this service's broker connection from its configuration (user, password,
// host, port as text, virtual host). Fails on a port that is not a number from 1 to 65535.
base::Result<DialConfig> DialConfigFromSettings(const std::string& user,
                                                const std::string& password,
                                                const std::string& host, const std::string& port,
                                                const std::string& vhost);

}  // namespace zeduve::tools::rabbitmq
