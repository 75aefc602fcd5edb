// The AMQP records that the broker adapter, the publisher and the consumer server share: argument
// tables, exchange and queue parameters, outgoing messages and deliveries, dial settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace zeduve::tools::rabbitmq {

// A field table value: the types this service puts into arguments and headers.
using TableValue = std::variant<bool, int64_t, double, std::string>;
using Table = std::map<std::string, TableValue, std::less<>>;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ExchangeParams {
  std::string Name;
  std::string Kind;
  bool Durable = false;
  bool AutoDelete = false;
  bool Internal = false;
  bool NoWait = false;
  Table Args;
};

struct QueueParams {
  std::string Name;
  bool Durable = false;
  bool AutoDelete = false;
  bool Exclusive = false;
  bool NoWait = false;
  Table Args;
};

// What the broker answered to a queue declaration.
struct QueueInfo {
  std::string Name;
  uint32_t messages = 0;
  uint32_t consumers = 0;
};

// An outgoing message. Empty texts and zero numbers are properties left unset.
struct Publishing {
  std::optional<Table> headers;
  std::string ContentType;
  std::string content_encoding;
  uint8_t delivery_mode = 0;  // 0 or 1 transient, 2 persistent
  uint8_t priority = 0;
  std::string correlation_id;
  std::string reply_to;
  std::string expiration;
  std::string message_id;
  std::optional<uint64_t> timestamp;
  std::string Type;
  std::string user_id;
  std::string app_id;
  std::string body;
};
// NOLINTEND(readability-identifier-naming)

class BrokerChannel;

// A message handed to a consumer. `acknowledger` is the channel it arrived on; it is empty for
// deliveries made up by tests, and expires with the channel.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Delivery {
  std::weak_ptr<BrokerChannel> acknowledger;
  std::optional<Table> headers;
  std::string ContentType;
  std::string content_encoding;
  uint8_t delivery_mode = 0;
  uint8_t priority = 0;
  std::string correlation_id;
  std::string reply_to;
  std::string message_id;
  std::string consumer_tag;
  uint64_t delivery_tag = 0;
  bool redelivered = false;
  std::string exchange;
  std::string routing_key;
  std::string body;

  // Acknowledge, reject or negatively acknowledge this delivery on its channel. They fail when
  // there is no acknowledger or its channel or connection has closed.
  base::Error Ack(bool multiple) const;
  base::Error Reject(bool requeue) const;
  base::Error Nack(bool multiple, bool requeue) const;
};

// How to reach and log in to a broker. User, password and virtual host travel to the broker as
// they are (no URL is built from them), so any characters work; an empty virtual host is "/".
struct DialConfig {
  std::string Host = "127.0.0.1";
  uint16_t port = 5672;
  std::string user;
  std::string Password;
  std::string vhost;
  std::chrono::seconds Heartbeat{10};
  std::chrono::milliseconds connect_timeout{10'000};
  // Upper bound of one request-reply exchange with the broker (declarations, consume, close).
  std::chrono::milliseconds rpc_timeout{30'000};
};
// NOLINTEND(readability-identifier-naming)

// The broker address as "host:port", with the host in square brackets when it holds a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace zeduve::tools::rabbitmq
