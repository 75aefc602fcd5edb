// The AMQP 0-9-1 client: one broker connection and its channels, over rabbitmq-c.
//
// rabbitmq-c connections are not thread-safe, so each `BrokerConnection` has one owner thread
// that does every read and write on the socket: it reads frames of every channel (deliveries,
// closes, flow-control notices), answers heartbeats even when nothing is published, and runs the
// operations other threads ask for (publishes, declarations, acknowledgements) one at a time.
// Callers block until their operation ran; deliveries are handed to consumers through
// `DeliveryStream` queues, so a slow consumer never stalls the socket (the channel's prefetch
// limit bounds what piles up).
//
// When the broker or the network closes the connection, every pending and later operation fails,
// consumer streams end and close subscribers receive the error; after `Close` they receive none.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/rabbitmq/notify.h"
#include "zeduve/tools/rabbitmq/types.h"

namespace zeduve::tools::rabbitmq {

// The error of an operation on a connection or channel that is not open.
const base::Error& ErrClosed();

namespace detail {
class ConnectionCore;
}

// Deliveries of one consumer, in arrival order. Ends when the consumer is cancelled or its channel
// or connection closes.
class DeliveryStream {
 public:
  // The next delivery; nullopt once the stream has ended and is empty, or when `ctx` ends.
  std::optional<Delivery> Receive(const base::Context& ctx);

  // The consumer tag (the broker's choice when the consumer asked for none).
  const std::string& ConsumerTag() const { return tag_; }

  // Used by the connection's owner thread.
  explicit DeliveryStream(std::string tag) : tag_(std::move(tag)) {}
  void Push(Delivery delivery);
  void End();

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Delivery> deliveries_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  const std::string tag_;
};

class BrokerChannel : public std::enable_shared_from_this<BrokerChannel> {
 public:
  BrokerChannel(std::shared_ptr<detail::ConnectionCore> core, uint16_t id);
  // Closes the channel if it is still open.
  ~BrokerChannel();
  BrokerChannel(const BrokerChannel&) = delete;
  BrokerChannel& operator=(const BrokerChannel&) = delete;

  uint16_t id() const { return id_; }

  base::Error ExchangeDeclare(const ExchangeParams& params);
  base::Result<QueueInfo> QueueDeclare(const QueueParams& params);
  base::Error QueueBind(const std::string& queue, const std::string& key,
                        const std::string& exchange, bool no_wait, const Table& args);
  base::Error Qos(uint16_t prefetch_count, uint32_t prefetch_size, bool global);
  // Starts a consumer; an empty tag lets the broker choose one.
  base::Result<std::shared_ptr<DeliveryStream>> Consume(const std::string& queue,
                                                        const std::string& consumer_tag,
                                                        bool auto_ack, bool exclusive,
                                                        bool no_local, bool no_wait,
                                                        const Table& args);
  // Stops the consumer; its stream ends.
  base::Error Cancel(const std::string& consumer_tag, bool no_wait);
  base::Error Publish(const std::string& exchange, const std::string& key, bool mandatory,
                      bool immediate, const Publishing& message);
  base::Error Ack(uint64_t delivery_tag, bool multiple);
  base::Error Reject(uint64_t delivery_tag, bool requeue);
  base::Error Nack(uint64_t delivery_tag, bool multiple, bool requeue);
  // Closes the channel; its consumers' streams end. Fails with `ErrClosed()` when it was closed.
  base::Error Close();
  bool IsClosed() const;

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
  const uint16_t id_;
};

class BrokerConnection {
 public:
  // Opens a TCP connection and logs in with PLAIN, the locale "en_US" and the heartbeat of
  // `config`; channel limit and frame size are negotiated with the broker.
  static base::Result<std::shared_ptr<BrokerConnection>> Dial(const DialConfig& config);

  explicit BrokerConnection(std::shared_ptr<detail::ConnectionCore> core);
  // Closes the connection if it is still open.
  ~BrokerConnection();
  BrokerConnection(const BrokerConnection&) = delete;
  BrokerConnection& operator=(const BrokerConnection&) = delete;

  base::Result<std::shared_ptr<BrokerChannel>> Channel();
  // Closes the connection: close subscribers then receive no error. `ErrClosed()` when already
  // closed.
  base::Error Close();
  bool IsClosed() const;
  // Offers the close reason to `queue` (no error after `Close`, the broker's or the network's
  // error otherwise) and closes it; at once when the connection has already closed.
  std::shared_ptr<NotifyQueue> NotifyClose(std::shared_ptr<NotifyQueue> queue);
  // Calls `listener` on the owner thread for each flow-control notice: true with the broker's
  // reason when it blocks publishing, false when it lifts the block. Must not block.
  void NotifyBlocked(std::function<void(bool blocked, const std::string& reason)> listener);
  // The local "address:port" of the socket; empty once closed.
  std::string LocalAddr() const;
  // This client speaks plain TCP only; there is no TLS state to report.
  bool TLS() const { return false; }

 private:
  std::shared_ptr<detail::ConnectionCore> core_;
};

}  // namespace zeduve::tools::rabbitmq
