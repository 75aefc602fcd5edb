// Publishing to an exchange on the shared connection, with retries across reconnections.
//
// A `Publisher` opens its own channel, declares its exchange (and, when asked, a queue bound to
// it) and publishes messages. With retries on, a failed publish waits along the sigmoid backoff
// and tries again on the current channel, which the publisher's watcher rebuilds after every
// reconnection of the connection; a publish therefore ends by success, by the end of its context,
// or once the watcher has ended (after `Close`, a failed rebuild or the connection's final close),
// from which point publishes are tried once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "zeduve/tools/backoff.h"
#include "zeduve/tools/rabbitmq/connection.h"
#include "zeduve/tools/rabbitmq/logging.h"
#include "zeduve/tools/rabbitmq/shared_slot.h"
#include "zeduve/tools/rabbitmq/types.h"

namespace zeduve::tools::rabbitmq {

class Publisher;
using PublisherOption = std::function<void(Publisher&)>;

class Publisher {
 public:
  // Prefer `NewPublisher`.
  Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange);
  // Stops the watcher (as `Close` does, without closing the channel twice).
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Publishes a copy of `message` to the exchange with routing key `key`. Thread-safe; the
  // connection's owner thread serialises the frames of concurrent publishes.
  base::Error Publish(const base::Context& ctx, const std::string& key, bool mandatory,
                      bool immediate, const Publishing& message);
  // True after more than 10 failed attempts in a row.
  bool Broken() const { return consecutiveErrors_.load() > 10; }
  // Ends the watcher and closes the current channel.
  base::Error Close();

  const std::shared_ptr<Connection>& Conn() const { return conn_; }

 private:
  template <class... Options>
  friend base::Result<std::unique_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection>,
                                                               ExchangeParams, Options&&...);
  friend PublisherOption PublisherWithRetries();
  friend PublisherOption PublisherWithLogger(std::shared_ptr<Logger>, LogFormatter);
  friend PublisherOption PublisherWithQueue(QueueParams, std::string);
  friend PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds);
  friend PublisherOption PublisherWithTraceInjection();
  friend PublisherOption PublisherWithBackoffSleeper(BackoffSleeper);

  base::Error init();
  base::Error prepareChannelAndTransport();
  base::Error newChannel();
  base::Error declareAndBind(BrokerChannel& channel);
  void watchReconnect();
  void stopWatcher();

  std::shared_ptr<Connection> conn_;
  SharedSlot<BrokerChannel> ch_;
  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  std::atomic<uint32_t> consecutiveErrors_{0};
  std::atomic<bool> connClosed_{false};
  ExchangeParams exchangeParams_;
  bool declareQueue_ = false;
  QueueParams queueParams_;
  std::string bindingKey_;
  bool retryPublish_ = false;
  std::chrono::nanoseconds maxTimeout_ = std::chrono::seconds(15);
  LoggerConfig loggerCfg_;
  bool withTraceInjection_ = false;
  // NOLINTEND(readability-identifier-naming)
  BackoffSleeper sleeper_;
  NotifyQueue close_{1};
  std::thread watcher_;
};

// Retries failed publishes (off by default).
PublisherOption PublisherWithRetries();
// Logs through `logger` (the fallback logger by default; an empty one logs nothing) and renders
// each published message's `LogParams` with `formatter`.
PublisherOption PublisherWithLogger(std::shared_ptr<Logger> logger, LogFormatter formatter = {});
// Declares `queue` and binds it to the exchange with `binding_key`.
PublisherOption PublisherWithQueue(QueueParams queue, std::string binding_key);
// The maximum wait of the publish backoff (15 s by default).
PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max_timeout);
// Writes the context's trace into the message headers.
PublisherOption PublisherWithTraceInjection();
// Replaces the waits of the publish backoff (tests).
PublisherOption PublisherWithBackoffSleeper(BackoffSleeper sleeper);

// Builds a publisher: defaults, then the options in order, then its channel and exchange; on
// success the watcher runs. Fails with "tools rabbitmq NewPublisher prepareChannelAndTransport
// failed: ...".
template <class... Options>
base::Result<std::unique_ptr<Publisher>> NewPublisher(std::shared_ptr<Connection> conn,
                                                      ExchangeParams exchange,
                                                      Options&&... options) {
  auto publisher = std::make_unique<Publisher>(std::move(conn), std::move(exchange));
  (PublisherOption(std::forward<Options>(options))(*publisher), ...);
  if (base::Error err = publisher->init()) return base::Fail(err);
  return publisher;
}

}  // namespace zeduve::tools::rabbitmq
