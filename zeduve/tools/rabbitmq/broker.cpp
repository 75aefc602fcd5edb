/*
 * Opens and logs in a broker connection, then exposes it through thin objects that forward to one
 * shared ConnectionCore. Dial creates the core, BrokerConnection::Channel asks it for a channel
 * number, and each BrokerChannel passes that number along with its operations. Consuming yields a
 * DeliveryStream, a locked queue filled by Push and drained by Receive until End. A Delivery
 * reaches back to its channel through a weak pointer to acknowledge itself. Since channels share
 * ownership of the core, they can outlive the BrokerConnection object, though its destructor
 * closes the connection under them.
 */
#include "zeduve/tools/rabbitmq/broker.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include "zeduve/tools/rabbitmq/amqp_coding.h"
#include "zeduve/tools/rabbitmq/connection_core.h"

namespace zeduve::tools::rabbitmq {

// Worded in the same form as serverError, so a close noticed locally reads like one reported by
// the broker. Built on first use and then shared by reference.
const base::Error& ErrClosed() {
  static const base::Error err =
      base::Error::New("Exception (504) Reason: \"channel/connection is not open\"");
  return err;
}

// A colon in the host marks an IPv6 literal, which needs brackets to keep its colons apart from
// the port: "::1" and "5672" give "[::1]:5672". Pass the host without brackets of its own.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

using detail::libraryError;
using detail::serverError;

// Splits into whole seconds and the rest in microseconds, as timeval needs tv_usec below one
// million: 1500 ms becomes 1 s and 500000 us.
timeval toTimeval(std::chrono::milliseconds ms) {
  return timeval{.tv_sec = static_cast<time_t>(ms.count() / 1000),
                 .tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

// Asks the kernel which local address the socket was bound to. A negative descriptor, a failed
// lookup or a family other than IPv4 and IPv6 gives an empty string.
std::string localAddress(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return JoinHostPort(host, std::to_string(ntohs(in->sin_port)));
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return JoinHostPort(host, std::to_string(ntohs(in6->sin6_port)));
  }
  return {};
}

}  // namespace

std::optional<Delivery> DeliveryStream::Receive(const base::Context& ctx) {
  // The callback takes mu_ before notifying, so the wake-up cannot fall between the waiter's check
  // of ctx and its going to sleep. Being declared before the lock below, wake is also destroyed
  // after that lock is released.
  base::DoneCallback wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  cv_.Wait(mu_, [&]() REQUIRES(mu_) { return !deliveries_.empty() || ended_ || ctx.Done(); });
  // An ended context wins over queued deliveries, which stay in the queue for a later call. An
  // ended stream does not: what was queued before End is still handed out first.
  if (deliveries_.empty() || ctx.Done()) return std::nullopt;
  Delivery delivery = std::move(deliveries_.front());
  deliveries_.pop_front();
  return delivery;
}

void DeliveryStream::Push(Delivery delivery) {
  {
    base::MutexLock lock(mu_);
    // A delivery arriving after End is dropped, so a receiver that has seen the stream ended and
    // empty never finds more in it.
    if (ended_) return;
    deliveries_.push_back(std::move(delivery));
  }
  // Notified outside the lock, so a woken receiver does not at once block on mu_.
  cv_.NotifyAll();
}

void DeliveryStream::End() {
  {
    base::MutexLock lock(mu_);
    ended_ = true;
  }
  // Wakes every waiter, since each of them has to see the end; calling End again changes nothing.
  cv_.NotifyAll();
}
BrokerChannel::BrokerChannel(std::shared_ptr<detail::ConnectionCore> core, uint16_t id)
    : core_(std::move(core)), id_(id) {}

// Runs when the last shared owner lets go; a Delivery holds only a weak pointer and so does not
// keep the channel open.
BrokerChannel::~BrokerChannel() { core_->ReleaseChannel(id_); }

base::Error BrokerChannel::ExchangeDeclare(const ExchangeParams& params) {
  return core_->ExchangeDeclare(id_, params);
}

base::Result<QueueInfo> BrokerChannel::QueueDeclare(const QueueParams& params) {
  return core_->QueueDeclare(id_, params);
}

base::Error BrokerChannel::QueueBind(const std::string& queue, const std::string& key,
                                     const std::string& exchange, bool no_wait, const Table& args) {
  return core_->QueueBind(id_, queue, key, exchange, no_wait, args);
}

base::Error BrokerChannel::Qos(uint16_t prefetch_count, uint32_t prefetch_size, bool global) {
  return core_->Qos(id_, prefetch_count, prefetch_size, global);
}

base::Result<std::shared_ptr<DeliveryStream>> BrokerChannel::Consume(
    const std::string& queue, const std::string& consumer_tag, bool auto_ack, bool exclusive,
    bool no_local, bool no_wait, const Table& args) {
  // rabbitmq-c needs the broker's reply to learn the consumer tag, so the reply is always awaited.
  (void)no_wait;
  // weak_from_this is usable only while a shared_ptr owns this object, which
  // BrokerConnection::Channel ensures; on an object made otherwise it would be empty, and
  // acknowledging through it would fail.
  return core_->Consume(id_, weak_from_this(), queue, consumer_tag, auto_ack, exclusive, no_local,
                        args);
}

base::Error BrokerChannel::Cancel(const std::string& consumer_tag, bool no_wait) {
  return core_->Cancel(id_, consumer_tag, no_wait);
}

base::Error BrokerChannel::Publish(const std::string& exchange, const std::string& key,
                                   bool mandatory, bool immediate, const Publishing& message) {
  return core_->Publish(id_, exchange, key, mandatory, immediate, message);
}

base::Error BrokerChannel::Ack(uint64_t tag, bool multiple) {
  return core_->Ack(id_, tag, multiple);
}

base::Error BrokerChannel::Reject(uint64_t tag, bool requeue) {
  return core_->Reject(id_, tag, requeue);
}

base::Error BrokerChannel::Nack(uint64_t tag, bool multiple, bool requeue) {
  return core_->Nack(id_, tag, multiple, requeue);
}

base::Error BrokerChannel::Close() { return core_->CloseChannel(id_); }

bool BrokerChannel::IsClosed() const { return core_->ChannelClosed(id_); }

namespace {
const base::Error& errNoAcknowledger() {
  static const base::Error err = base::Error::New("delivery not initialized");
  return err;
}
}  // namespace

// Locking the weak pointer keeps the channel alive for the length of the call. If the channel is
// gone, or none was ever set, the error comes back without contacting the broker. Delivery tags
// count per channel, so the acknowledgement has to go through the channel that delivered the
// message; Reject and Nack work alike.
base::Error Delivery::Ack(bool multiple) const {
  auto channel = acknowledger.lock();
  if (!channel) return errNoAcknowledger();
  return channel->Ack(delivery_tag, multiple);
}

base::Error Delivery::Reject(bool requeue) const {
  auto channel = acknowledger.lock();
  if (!channel) return errNoAcknowledger();
  return channel->Reject(delivery_tag, requeue);
}

base::Error Delivery::Nack(bool multiple, bool requeue) const {
  auto channel = acknowledger.lock();
  if (!channel) return errNoAcknowledger();
  return channel->Nack(delivery_tag, multiple, requeue);
}

// Goes from library state to socket, TCP connect, time-outs and login, in that order. Until the
// core is created, each failing step must destroy conn before returning; that also frees the
// socket attached to it.
base::Result<std::shared_ptr<BrokerConnection>> BrokerConnection::Dial(const DialConfig& config) {
  const std::string address = JoinHostPort(config.Host, std::to_string(config.port));
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return base::Fail(base::Error::New("amqp: out of memory"));
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    amqp_destroy_connection(conn);
    return base::Fail(base::Error::New("amqp: cannot create a socket"));
  }
  // Serves twice: for the TCP connect and, below, for the login handshake, so it has to be set
  // before the login call.
  const timeval connect_timeout = toTimeval(config.connect_timeout);
  const int status =
      amqp_socket_open_noblock(socket, config.Host.c_str(), config.port, &connect_timeout);
  if (status != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return base::Fail(base::Errorf("dial tcp {}: {}", address, amqp_error_string2(status)));
  }
  (void)amqp_set_handshake_timeout(conn, &connect_timeout);
  const timeval rpc_timeout = toTimeval(config.rpc_timeout);
  (void)amqp_set_rpc_timeout(conn, &rpc_timeout);

  // Ask for flow-control and consumer-cancel notices.
  amqp_table_entry_t capability_entries[3];
  capability_entries[0].key = amqp_cstring_bytes("connection.blocked");
  capability_entries[1].key = amqp_cstring_bytes("consumer_cancel_notify");
  // With this capability the broker answers bad credentials with a connection close carrying a
  // code and text, instead of just dropping the socket, so the login error below can say why.
  capability_entries[2].key = amqp_cstring_bytes("authentication_failure_close");
  for (auto& entry : capability_entries) {
    entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    entry.value.value.boolean = 1;
  }
  amqp_table_entry_t property_entry;
  property_entry.key = amqp_cstring_bytes("capabilities");
  property_entry.value.kind = AMQP_FIELD_KIND_TABLE;
  property_entry.value.value.table = amqp_table_t{.num_entries = 3, .entries = capability_entries};
  // These tables point to each other and to local arrays, so all of them must stay in scope until
  // the login call returns.
  const amqp_table_t properties{.num_entries = 1, .entries = &property_entry};

  // User, password and virtual host go to the broker as they are; the locale is "en_US" and the
  // channel limit and frame size are the broker's (0 asks for no limit of our own).
  const std::string vhost = config.vhost.empty() ? "/" : config.vhost;
  // What follows the SASL method is variadic: PLAIN reads the user and then the password as C
  // strings, and the compiler checks neither their order nor their type.
  const amqp_rpc_reply_t reply = amqp_login_with_properties(
      conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(config.Heartbeat.count()),
      &properties, AMQP_SASL_METHOD_PLAIN, config.user.c_str(), config.Password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    base::Error err;
    // The method id must be checked before the cast, because decoded is an untyped pointer whose
    // layout depends on it.
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
      err = serverError(close->reply_code, close->reply_text);
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err = libraryError(reply.library_error);
    } else {
      err = base::Error::New("amqp: login failed");
    }
    // Must come after err is built: the decoded close method lives in memory owned by conn.
    amqp_destroy_connection(conn);
    return base::Fail(base::Wrap(err, fmt::format("login to {}", address)));
  }
  auto core = std::make_shared<detail::ConnectionCore>(conn, localAddress(amqp_get_sockfd(conn)),
                                                       config.Heartbeat);
  return std::make_shared<BrokerConnection>(std::move(core));
}

BrokerConnection::BrokerConnection(std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)) {}

// The result is dropped because an earlier explicit Close makes this one report ErrClosed, which
// is expected here.
BrokerConnection::~BrokerConnection() { (void)core_->Close(); }

base::Result<std::shared_ptr<BrokerChannel>> BrokerConnection::Channel() {
  auto id = core_->OpenChannel();
  if (!id) return base::Fail(id.error());
  return std::make_shared<BrokerChannel>(core_, *id);
}

base::Error BrokerConnection::Close() { return core_->Close(); }

bool BrokerConnection::IsClosed() const { return core_->IsClosed(); }

// Returns the queue it was given, so a caller can create, register and keep it in one expression.
std::shared_ptr<NotifyQueue> BrokerConnection::NotifyClose(std::shared_ptr<NotifyQueue> queue) {
  core_->NotifyClose(queue);
  return queue;
}

void BrokerConnection::NotifyBlocked(
    std::function<void(bool blocked, const std::string& reason)> listener) {
  core_->NotifyBlocked(std::move(listener));
}

std::string BrokerConnection::LocalAddr() const { return core_->LocalAddr(); }

}  // namespace zeduve::tools::rabbitmq
