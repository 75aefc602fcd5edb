#include "zeduve/tools/rabbitmq/broker.h"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_tcp_socket.h>
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace zeduve::tools::rabbitmq {

const base::Error& ErrClosed() {
  static const base::Error err =
      base::Error::New("Exception (504) Reason: \"channel/connection is not open\"");
  return err;
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

namespace {

// How often the owner thread wakes up when nothing happens, to send heartbeats in time.
constexpr int kIdlePollMillis = 1000;

timeval toTimeval(std::chrono::milliseconds ms) {
  return timeval{.tv_sec = static_cast<time_t>(ms.count() / 1000),
                 .tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000)};
}

amqp_bytes_t bytesOf(const std::string& text) {
  return amqp_bytes_t{.len = text.size(), .bytes = const_cast<char*>(text.data())};
}

std::string textOf(amqp_bytes_t bytes) {
  if (bytes.len == 0) return {};
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

base::Error serverError(uint16_t code, amqp_bytes_t text) {
  return base::Errorf("Exception ({}) Reason: \"{}\"", code, textOf(text));
}

base::Error libraryError(int status) {
  return base::Errorf("amqp: {}", amqp_error_string2(status));
}

// An encoded field table; it points into the `Table` it was made from, which must outlive it.
class EncodedTable {
 public:
  explicit EncodedTable(const Table* table) {
    if (table == nullptr) return;
    entries_.reserve(table->size());
    for (const auto& [key, value] : *table) {
      amqp_table_entry_t entry{};
      entry.key = bytesOf(key);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
              entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
              entry.value.value.boolean = v ? 1 : 0;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              entry.value.kind = AMQP_FIELD_KIND_I64;
              entry.value.value.i64 = v;
            } else if constexpr (std::is_same_v<T, double>) {
              entry.value.kind = AMQP_FIELD_KIND_F64;
              entry.value.value.f64 = v;
            } else {
              entry.value.kind = AMQP_FIELD_KIND_UTF8;
              entry.value.value.bytes = bytesOf(v);
            }
          },
          value);
      entries_.push_back(entry);
    }
  }
  amqp_table_t get() {
    return amqp_table_t{.num_entries = static_cast<int>(entries_.size()),
                        .entries = entries_.empty() ? nullptr : entries_.data()};
  }

 private:
  std::vector<amqp_table_entry_t> entries_;
};

// Field kinds this service has no use for (nested tables, arrays, decimals) are skipped.
Table decodeTable(const amqp_table_t& table) {
  Table out;
  for (int i = 0; i < table.num_entries; ++i) {
    const amqp_table_entry_t& entry = table.entries[i];
    const amqp_field_value_t& v = entry.value;
    std::string key = textOf(entry.key);
    switch (v.kind) {
      case AMQP_FIELD_KIND_BOOLEAN:
        out.emplace(key, v.value.boolean != 0);
        break;
      case AMQP_FIELD_KIND_I8:
        out.emplace(key, int64_t{v.value.i8});
        break;
      case AMQP_FIELD_KIND_U8:
        out.emplace(key, int64_t{v.value.u8});
        break;
      case AMQP_FIELD_KIND_I16:
        out.emplace(key, int64_t{v.value.i16});
        break;
      case AMQP_FIELD_KIND_U16:
        out.emplace(key, int64_t{v.value.u16});
        break;
      case AMQP_FIELD_KIND_I32:
        out.emplace(key, int64_t{v.value.i32});
        break;
      case AMQP_FIELD_KIND_U32:
        out.emplace(key, int64_t{v.value.u32});
        break;
      case AMQP_FIELD_KIND_I64:
        out.emplace(key, v.value.i64);
        break;
      case AMQP_FIELD_KIND_U64:
        out.emplace(key, static_cast<int64_t>(v.value.u64));
        break;
      case AMQP_FIELD_KIND_TIMESTAMP:
        out.emplace(key, static_cast<int64_t>(v.value.u64));
        break;
      case AMQP_FIELD_KIND_F32:
        out.emplace(key, double{v.value.f32});
        break;
      case AMQP_FIELD_KIND_F64:
        out.emplace(key, v.value.f64);
        break;
      case AMQP_FIELD_KIND_UTF8:
      case AMQP_FIELD_KIND_BYTES:
        out.emplace(key, textOf(v.value.bytes));
        break;
      default:
        break;
    }
  }
  return out;
}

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
  base::DoneCallback wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !deliveries_.empty() || ended_ || ctx.Done(); });
  if (deliveries_.empty() || ctx.Done()) return std::nullopt;
  Delivery delivery = std::move(deliveries_.front());
  deliveries_.pop_front();
  return delivery;
}

void DeliveryStream::Push(Delivery delivery) {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    deliveries_.push_back(std::move(delivery));
  }
  cv_.notify_all();
}

void DeliveryStream::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

namespace detail {

// The state of one connection; everything that touches `conn_` runs on the owner thread.
class ConnectionCore {
 public:
  ConnectionCore(amqp_connection_state_t conn, std::string local_addr,
                 std::chrono::seconds heartbeat)
      : conn_(conn),
        local_addr_(std::move(local_addr)),
        // Wake at least twice per heartbeat interval, so heartbeats leave in time.
        idle_poll_millis_(
            heartbeat.count() > 0
                ? std::min<int>(kIdlePollMillis, static_cast<int>(heartbeat.count()) * 500)
                : kIdlePollMillis) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    owner_ = std::thread([this] { run(); });
    owner_id_.store(owner_.get_id());
  }

  ~ConnectionCore() {
    (void)Close();
    if (owner_.joinable()) {
      if (std::this_thread::get_id() == owner_.get_id()) {
        owner_.detach();
      } else {
        owner_.join();
      }
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // Runs `fn` on the owner thread and returns its result; `ErrClosed()` once the connection is
  // gone.
  template <class T>
  base::Result<T> Call(std::function<base::Result<T>()> fn) {
    if (std::this_thread::get_id() == owner_id_.load()) return fn();
    auto done = std::make_shared<std::promise<base::Result<T>>>();
    std::future<base::Result<T>> future = done->get_future();
    Job job{[fn = std::move(fn), done] { done->set_value(fn()); },
            [done](const base::Error& err) { done->set_value(base::Fail(err)); }};
    if (!post(std::move(job))) return base::Fail(ErrClosed());
    return future.get();
  }

  base::Error CallErr(std::function<base::Error()> fn) {
    auto result = Call<bool>([&fn]() -> base::Result<bool> {
      if (base::Error err = fn()) return base::Fail(std::move(err));
      return true;
    });
    return result ? base::Error() : result.error();
  }

  base::Error Close() {
    return CallErr([this]() -> base::Error {
      if (dead_) return ErrClosed();
      // The reply does not matter: the connection is torn down either way.
      (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
      markDead({}, /*send_close=*/false);
      return {};
    });
  }

  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void NotifyClose(std::shared_ptr<NotifyQueue> queue) {
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        close_subscribers_.push_back(std::move(queue));
        return;
      }
    }
    queue->Offer(close_reason_);
    queue->Close();
  }

  void NotifyBlocked(std::function<void(bool, const std::string&)> listener) {
    std::lock_guard lock(mu_);
    blocked_listeners_.push_back(std::move(listener));
  }

  std::string LocalAddr() {
    std::lock_guard lock(mu_);
    return closed_ ? std::string() : local_addr_;
  }

  // The operations of `BrokerChannel`, run on the owner thread.

  base::Result<uint16_t> OpenChannel() {
    return Call<uint16_t>([this]() -> base::Result<uint16_t> {
      if (dead_) return base::Fail(ErrClosed());
      const int limit = amqp_get_channel_max(conn_) > 0 ? amqp_get_channel_max(conn_) : 65535;
      uint16_t id = 0;
      for (int candidate = 1; candidate <= limit; ++candidate) {
        if (!allocated_.count(static_cast<uint16_t>(candidate))) {
          id = static_cast<uint16_t>(candidate);
          break;
        }
      }
      if (id == 0) return base::Fail(base::Error::New("amqp: no free channel"));
      amqp_channel_open(conn_, id);
      if (base::Error err = replyError(amqp_get_rpc_reply(conn_), id)) return base::Fail(err);
      allocated_.insert(id);
      channels_[id];
      return id;
    });
  }

  // The error of an operation on channel `id` that is not open.
  base::Error channelClosedError(uint16_t id) {
    if (dead_) return ErrClosed();
    auto it = closed_reasons_.find(id);
    return it != closed_reasons_.end() ? it->second : ErrClosed();
  }

  // Runs `op` when channel `id` is open; it returns the rabbitmq-c reply of its RPC.
  base::Error Rpc(uint16_t id, std::function<void()> op) {
    return CallErr([&]() -> base::Error {
      if (dead_ || !channels_.count(id)) return channelClosedError(id);
      op();
      return replyError(amqp_get_rpc_reply(conn_), id);
    });
  }

  base::Error ExchangeDeclare(uint16_t id, const ExchangeParams& p) {
    EncodedTable args(&p.Args);
    if (p.NoWait) {
      return CallErr([&]() -> base::Error {
        if (dead_ || !channels_.count(id)) return channelClosedError(id);
        amqp_exchange_declare_t method{};
        method.exchange = bytesOf(p.Name);
        method.type = bytesOf(p.Kind);
        method.durable = p.Durable;
        method.auto_delete = p.AutoDelete;
        method.internal = p.Internal;
        method.nowait = 1;
        method.arguments = args.get();
        return statusError(amqp_send_method(conn_, id, AMQP_EXCHANGE_DECLARE_METHOD, &method));
      });
    }
    return Rpc(id, [&] {
      amqp_exchange_declare(conn_, id, bytesOf(p.Name), bytesOf(p.Kind), 0, p.Durable, p.AutoDelete,
                            p.Internal, args.get());
    });
  }

  base::Result<QueueInfo> QueueDeclare(uint16_t id, const QueueParams& p) {
    EncodedTable args(&p.Args);
    return Call<QueueInfo>([&]() -> base::Result<QueueInfo> {
      if (dead_ || !channels_.count(id)) return base::Fail(channelClosedError(id));
      if (p.NoWait) {
        amqp_queue_declare_t method{};
        method.queue = bytesOf(p.Name);
        method.durable = p.Durable;
        method.exclusive = p.Exclusive;
        method.auto_delete = p.AutoDelete;
        method.nowait = 1;
        method.arguments = args.get();
        if (base::Error err =
                statusError(amqp_send_method(conn_, id, AMQP_QUEUE_DECLARE_METHOD, &method))) {
          return base::Fail(err);
        }
        return QueueInfo{.Name = p.Name};
      }
      amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, id, bytesOf(p.Name), 0, p.Durable,
                                                       p.Exclusive, p.AutoDelete, args.get());
      if (base::Error err = replyError(amqp_get_rpc_reply(conn_), id)) return base::Fail(err);
      return QueueInfo{.Name = textOf(ok->queue),
                       .Messages = ok->message_count,
                       .Consumers = ok->consumer_count};
    });
  }

  base::Error QueueBind(uint16_t id, const std::string& queue, const std::string& key,
                        const std::string& exchange, bool no_wait, const Table& table) {
    EncodedTable args(&table);
    if (no_wait) {
      return CallErr([&]() -> base::Error {
        if (dead_ || !channels_.count(id)) return channelClosedError(id);
        amqp_queue_bind_t method{};
        method.queue = bytesOf(queue);
        method.exchange = bytesOf(exchange);
        method.routing_key = bytesOf(key);
        method.nowait = 1;
        method.arguments = args.get();
        return statusError(amqp_send_method(conn_, id, AMQP_QUEUE_BIND_METHOD, &method));
      });
    }
    return Rpc(id, [&] {
      amqp_queue_bind(conn_, id, bytesOf(queue), bytesOf(exchange), bytesOf(key), args.get());
    });
  }

  base::Error Qos(uint16_t id, uint16_t count, uint32_t size, bool global) {
    return Rpc(id, [&] { amqp_basic_qos(conn_, id, size, count, global); });
  }

  base::Result<std::shared_ptr<DeliveryStream>> Consume(
      uint16_t id, std::weak_ptr<BrokerChannel> channel, const std::string& queue,
      const std::string& tag, bool auto_ack, bool exclusive, bool no_local, const Table& table) {
    EncodedTable args(&table);
    using StreamPtr = std::shared_ptr<DeliveryStream>;
    return Call<StreamPtr>([&]() -> base::Result<StreamPtr> {
      if (dead_ || !channels_.count(id)) return base::Fail(channelClosedError(id));
      amqp_basic_consume_ok_t* ok = amqp_basic_consume(conn_, id, bytesOf(queue), bytesOf(tag),
                                                       no_local, auto_ack, exclusive, args.get());
      if (base::Error err = replyError(amqp_get_rpc_reply(conn_), id)) return base::Fail(err);
      auto stream = std::make_shared<DeliveryStream>(textOf(ok->consumer_tag));
      channels_[id].consumers[stream->ConsumerTag()] = Consumer{stream, channel};
      return stream;
    });
  }

  base::Error Cancel(uint16_t id, const std::string& tag, bool no_wait) {
    return CallErr([&]() -> base::Error {
      if (dead_ || !channels_.count(id)) return channelClosedError(id);
      base::Error err;
      if (no_wait) {
        amqp_basic_cancel_t method{};
        method.consumer_tag = bytesOf(tag);
        method.nowait = 1;
        err = statusError(amqp_send_method(conn_, id, AMQP_BASIC_CANCEL_METHOD, &method));
      } else {
        amqp_basic_cancel(conn_, id, bytesOf(tag));
        err = replyError(amqp_get_rpc_reply(conn_), id);
      }
      endConsumer(id, tag);
      return err;
    });
  }

  base::Error Publish(uint16_t id, const std::string& exchange, const std::string& key,
                      bool mandatory, bool immediate, const Publishing& m) {
    EncodedTable headers(m.Headers ? &*m.Headers : nullptr);
    return CallErr([&]() -> base::Error {
      if (dead_ || !channels_.count(id)) return channelClosedError(id);
      amqp_basic_properties_t props{};
      props._flags = 0;
      auto text = [&](const std::string& value, amqp_flags_t flag, amqp_bytes_t& field) {
        if (value.empty()) return;
        props._flags |= flag;
        field = bytesOf(value);
      };
      text(m.ContentType, AMQP_BASIC_CONTENT_TYPE_FLAG, props.content_type);
      text(m.ContentEncoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, props.content_encoding);
      text(m.CorrelationId, AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id);
      text(m.ReplyTo, AMQP_BASIC_REPLY_TO_FLAG, props.reply_to);
      text(m.Expiration, AMQP_BASIC_EXPIRATION_FLAG, props.expiration);
      text(m.MessageId, AMQP_BASIC_MESSAGE_ID_FLAG, props.message_id);
      text(m.Type, AMQP_BASIC_TYPE_FLAG, props.type);
      text(m.UserId, AMQP_BASIC_USER_ID_FLAG, props.user_id);
      text(m.AppId, AMQP_BASIC_APP_ID_FLAG, props.app_id);
      if (m.Headers) {
        props._flags |= AMQP_BASIC_HEADERS_FLAG;
        props.headers = headers.get();
      }
      if (m.DeliveryMode != 0) {
        props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
        props.delivery_mode = m.DeliveryMode;
      }
      if (m.Priority != 0) {
        props._flags |= AMQP_BASIC_PRIORITY_FLAG;
        props.priority = m.Priority;
      }
      if (m.Timestamp) {
        props._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
        props.timestamp = *m.Timestamp;
      }
      return statusError(amqp_basic_publish(conn_, id, bytesOf(exchange), bytesOf(key), mandatory,
                                            immediate, &props, bytesOf(m.Body)));
    });
  }

  base::Error Ack(uint16_t id, uint64_t tag, bool multiple) {
    return CallErr([&]() -> base::Error {
      if (dead_ || !channels_.count(id)) return channelClosedError(id);
      return statusError(amqp_basic_ack(conn_, id, tag, multiple));
    });
  }

  base::Error Nack(uint16_t id, uint64_t tag, bool multiple, bool requeue) {
    return CallErr([&]() -> base::Error {
      if (dead_ || !channels_.count(id)) return channelClosedError(id);
      return statusError(amqp_basic_nack(conn_, id, tag, multiple, requeue));
    });
  }

  base::Error Reject(uint16_t id, uint64_t tag, bool requeue) {
    return CallErr([&]() -> base::Error {
      if (dead_ || !channels_.count(id)) return channelClosedError(id);
      return statusError(amqp_basic_reject(conn_, id, tag, requeue));
    });
  }

  base::Error CloseChannel(uint16_t id) {
    return CallErr([&]() -> base::Error {
      if (dead_ || !channels_.count(id)) return channelClosedError(id);
      amqp_channel_close(conn_, id, AMQP_REPLY_SUCCESS);
      base::Error err = replyError(amqp_get_rpc_reply(conn_), id);
      closeChannelState(id, ErrClosed());
      return err;
    });
  }

  bool ChannelClosed(uint16_t id) {
    auto result = Call<bool>([&]() -> base::Result<bool> { return dead_ || !channels_.count(id); });
    return !result || *result;
  }

  // Forgets channel `id` for good once its handle is gone, so the number can be used again.
  void ReleaseChannel(uint16_t id) {
    (void)Call<bool>([&]() -> base::Result<bool> {
      if (!dead_ && channels_.count(id)) {
        amqp_channel_close(conn_, id, AMQP_REPLY_SUCCESS);
        (void)replyError(amqp_get_rpc_reply(conn_), id);
        closeChannelState(id, ErrClosed());
      }
      allocated_.erase(id);
      closed_reasons_.erase(id);
      return true;
    });
  }

 private:
  struct Job {
    std::function<void()> run;
    std::function<void(const base::Error&)> fail;
  };

  struct Consumer {
    std::shared_ptr<DeliveryStream> stream;
    std::weak_ptr<BrokerChannel> channel;
  };

  struct ChannelState {
    std::map<std::string, Consumer, std::less<>> consumers;
    // The message whose header and body frames are being read (a delivery or a returned message).
    bool assembling = false;
    bool discard = false;
    uint64_t body_size = 0;
    Delivery pending;
  };

  bool post(Job job) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      jobs_.push_back(std::move(job));
    }
    wake();
    return true;
  }

  void wake() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof(one));
  }

  void run() {
    while (!dead_) {
      runJobs();
      if (dead_) break;
      if (!readFrames()) break;
      waitForWork();
    }
    amqp_destroy_connection(conn_);
    conn_ = nullptr;
  }

  void runJobs() {
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    for (Job& job : jobs) {
      if (dead_) {
        job.fail(ErrClosed());
      } else {
        job.run();
      }
    }
  }

  // Reads every frame that is already there; false once the connection is gone.
  bool readFrames() {
    while (!dead_) {
      amqp_frame_t frame;
      timeval zero{0, 0};
      const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
      if (status == AMQP_STATUS_TIMEOUT) break;
      if (status != AMQP_STATUS_OK) {
        markDead(libraryError(status), /*send_close=*/false);
        break;
      }
      handleFrame(frame);
    }
    if (!dead_) amqp_maybe_release_buffers(conn_);
    return !dead_;
  }

  void waitForWork() {
    if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return;
    pollfd fds[2] = {{.fd = amqp_get_sockfd(conn_), .events = POLLIN, .revents = 0},
                     {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, idle_poll_millis_) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof(count));
    }
  }

  void handleFrame(const amqp_frame_t& frame) {
    const uint16_t id = frame.channel;
    if (frame.frame_type == AMQP_FRAME_METHOD) {
      handleMethod(id, frame.payload.method);
      return;
    }
    auto it = channels_.find(id);
    if (it == channels_.end() || !it->second.assembling) return;
    ChannelState& state = it->second;
    if (frame.frame_type == AMQP_FRAME_HEADER) {
      state.body_size = frame.payload.properties.body_size;
      copyProperties(*static_cast<const amqp_basic_properties_t*>(frame.payload.properties.decoded),
                     state.pending);
      state.pending.Body.reserve(state.body_size);
      if (state.body_size == 0) completeDelivery(id, state);
    } else if (frame.frame_type == AMQP_FRAME_BODY) {
      const amqp_bytes_t& fragment = frame.payload.body_fragment;
      state.pending.Body.append(static_cast<const char*>(fragment.bytes), fragment.len);
      if (state.pending.Body.size() >= state.body_size) completeDelivery(id, state);
    }
  }

  static void copyProperties(const amqp_basic_properties_t& p, Delivery& d) {
    if (p._flags & AMQP_BASIC_HEADERS_FLAG) d.Headers = decodeTable(p.headers);
    if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.ContentType = textOf(p.content_type);
    if (p._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) d.ContentEncoding = textOf(p.content_encoding);
    if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.DeliveryMode = p.delivery_mode;
    if (p._flags & AMQP_BASIC_PRIORITY_FLAG) d.Priority = p.priority;
    if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) d.CorrelationId = textOf(p.correlation_id);
    if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) d.ReplyTo = textOf(p.reply_to);
    if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) d.MessageId = textOf(p.message_id);
  }

  void completeDelivery(uint16_t id, ChannelState& state) {
    Delivery delivery = std::move(state.pending);
    const bool discard = state.discard;
    state.pending = {};
    state.assembling = false;
    state.discard = false;
    if (discard) return;
    auto consumer = state.consumers.find(delivery.ConsumerTag);
    // A delivery for a consumer that was just cancelled stays unacknowledged; the broker requeues
    // it when the channel closes.
    if (consumer == state.consumers.end()) return;
    delivery.Acknowledger = consumer->second.channel;
    (void)id;
    consumer->second.stream->Push(std::move(delivery));
  }

  void handleMethod(uint16_t id, const amqp_method_t& method) {
    switch (method.id) {
      case AMQP_BASIC_DELIVER_METHOD: {
        auto it = channels_.find(id);
        if (it == channels_.end()) return;
        const auto* deliver = static_cast<const amqp_basic_deliver_t*>(method.decoded);
        ChannelState& state = it->second;
        state.assembling = true;
        state.discard = false;
        state.body_size = 0;
        state.pending = Delivery{};
        state.pending.ConsumerTag = textOf(deliver->consumer_tag);
        state.pending.DeliveryTag = deliver->delivery_tag;
        state.pending.Redelivered = deliver->redelivered != 0;
        state.pending.Exchange = textOf(deliver->exchange);
        state.pending.RoutingKey = textOf(deliver->routing_key);
        return;
      }
      case AMQP_BASIC_RETURN_METHOD: {
        auto it = channels_.find(id);
        if (it == channels_.end()) return;
        it->second.assembling = true;
        it->second.discard = true;
        it->second.body_size = 0;
        it->second.pending = Delivery{};
        return;
      }
      case AMQP_BASIC_CANCEL_METHOD: {
        const auto* cancel = static_cast<const amqp_basic_cancel_t*>(method.decoded);
        const std::string tag = textOf(cancel->consumer_tag);
        if (!cancel->nowait) {
          amqp_basic_cancel_ok_t ok{};
          ok.consumer_tag = cancel->consumer_tag;
          (void)amqp_send_method(conn_, id, AMQP_BASIC_CANCEL_OK_METHOD, &ok);
        }
        endConsumer(id, tag);
        return;
      }
      case AMQP_CHANNEL_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_channel_close_t*>(method.decoded);
        base::Error err = serverError(close->reply_code, close->reply_text);
        amqp_channel_close_ok_t ok{};
        (void)amqp_send_method(conn_, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        closeChannelState(id, err);
        return;
      }
      case AMQP_CONNECTION_CLOSE_METHOD: {
        const auto* close = static_cast<const amqp_connection_close_t*>(method.decoded);
        markDead(serverError(close->reply_code, close->reply_text), /*send_close=*/true);
        return;
      }
      case AMQP_CONNECTION_BLOCKED_METHOD: {
        const auto* blocked = static_cast<const amqp_connection_blocked_t*>(method.decoded);
        notifyBlocked(true, textOf(blocked->reason));
        return;
      }
      case AMQP_CONNECTION_UNBLOCKED_METHOD:
        notifyBlocked(false, {});
        return;
      default:
        return;
    }
  }

  void notifyBlocked(bool blocked, const std::string& reason) {
    std::vector<std::function<void(bool, const std::string&)>> listeners;
    {
      std::lock_guard lock(mu_);
      listeners = blocked_listeners_;
    }
    for (auto& listener : listeners) listener(blocked, reason);
  }

  void endConsumer(uint16_t id, const std::string& tag) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    auto consumer = it->second.consumers.find(tag);
    if (consumer == it->second.consumers.end()) return;
    consumer->second.stream->End();
    it->second.consumers.erase(consumer);
  }

  void closeChannelState(uint16_t id, base::Error reason) {
    auto it = channels_.find(id);
    if (it == channels_.end()) return;
    for (auto& [tag, consumer] : it->second.consumers) consumer.stream->End();
    channels_.erase(it);
    closed_reasons_[id] = std::move(reason);
  }

  // Converts a status of a write without reply; a failed write leaves the connection unusable.
  base::Error statusError(int status) {
    if (status == AMQP_STATUS_OK) return {};
    base::Error err = libraryError(status);
    markDead(err, /*send_close=*/false);
    return err;
  }

  // Converts the reply of an RPC on channel `id`, applying what it means to the channel or the
  // connection.
  base::Error replyError(const amqp_rpc_reply_t& reply, uint16_t id) {
    switch (reply.reply_type) {
      case AMQP_RESPONSE_NORMAL:
        return {};
      case AMQP_RESPONSE_NONE:
        return base::Error::New("amqp: missing RPC reply");
      case AMQP_RESPONSE_LIBRARY_EXCEPTION: {
        // Time-outs and socket failures leave the connection in an unknown state.
        base::Error err = libraryError(reply.library_error);
        markDead(err, /*send_close=*/false);
        return err;
      }
      case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
          const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
          base::Error err = serverError(close->reply_code, close->reply_text);
          markDead(err, /*send_close=*/true);
          return err;
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
          const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
          base::Error err = serverError(close->reply_code, close->reply_text);
          amqp_channel_close_ok_t ok{};
          (void)amqp_send_method(conn_, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
          closeChannelState(id, err);
          return err;
        }
        return base::Errorf("amqp: unexpected server reply {:#x}", reply.reply.id);
    }
    return base::Error::New("amqp: unknown RPC reply");
  }

  // Ends the connection: pending and later operations fail, consumer streams end, close
  // subscribers receive `reason` (none after `Close`).
  void markDead(base::Error reason, bool send_close) {
    if (dead_) return;
    dead_ = true;
    if (send_close) {
      amqp_connection_close_ok_t ok{};
      (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    }
    std::vector<std::shared_ptr<NotifyQueue>> subscribers;
    std::deque<Job> jobs;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      close_reason_ = reason;
      subscribers.swap(close_subscribers_);
      jobs.swap(jobs_);
    }
    for (auto& [id, state] : channels_) {
      for (auto& [tag, consumer] : state.consumers) consumer.stream->End();
    }
    channels_.clear();
    for (Job& job : jobs) job.fail(ErrClosed());
    for (auto& queue : subscribers) {
      queue->Offer(reason);
      queue->Close();
    }
  }

  // Owner thread only.
  amqp_connection_state_t conn_;
  bool dead_ = false;
  std::map<uint16_t, ChannelState> channels_;
  std::set<uint16_t> allocated_;
  std::map<uint16_t, base::Error> closed_reasons_;

  std::mutex mu_;  // guards the members below
  std::deque<Job> jobs_;
  bool closed_ = false;
  base::Error close_reason_;
  std::vector<std::shared_ptr<NotifyQueue>> close_subscribers_;
  std::vector<std::function<void(bool, const std::string&)>> blocked_listeners_;
  const std::string local_addr_;
  const int idle_poll_millis_;

  int wake_fd_ = -1;
  std::atomic<std::thread::id> owner_id_;
  std::thread owner_;
};

}  // namespace detail

BrokerChannel::BrokerChannel(std::shared_ptr<detail::ConnectionCore> core, uint16_t id)
    : core_(std::move(core)), id_(id) {}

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

base::Error Delivery::Ack(bool multiple) const {
  auto channel = Acknowledger.lock();
  if (!channel) return errNoAcknowledger();
  return channel->Ack(DeliveryTag, multiple);
}

base::Error Delivery::Reject(bool requeue) const {
  auto channel = Acknowledger.lock();
  if (!channel) return errNoAcknowledger();
  return channel->Reject(DeliveryTag, requeue);
}

base::Error Delivery::Nack(bool multiple, bool requeue) const {
  auto channel = Acknowledger.lock();
  if (!channel) return errNoAcknowledger();
  return channel->Nack(DeliveryTag, multiple, requeue);
}

base::Result<std::shared_ptr<BrokerConnection>> BrokerConnection::Dial(const DialConfig& config) {
  const std::string address = JoinHostPort(config.Host, std::to_string(config.Port));
  amqp_connection_state_t conn = amqp_new_connection();
  if (conn == nullptr) return base::Fail(base::Error::New("amqp: out of memory"));
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (socket == nullptr) {
    amqp_destroy_connection(conn);
    return base::Fail(base::Error::New("amqp: cannot create a socket"));
  }
  const timeval connect_timeout = toTimeval(config.ConnectTimeout);
  const int status =
      amqp_socket_open_noblock(socket, config.Host.c_str(), config.Port, &connect_timeout);
  if (status != AMQP_STATUS_OK) {
    amqp_destroy_connection(conn);
    return base::Fail(base::Errorf("dial tcp {}: {}", address, amqp_error_string2(status)));
  }
  (void)amqp_set_handshake_timeout(conn, &connect_timeout);
  const timeval rpc_timeout = toTimeval(config.RpcTimeout);
  (void)amqp_set_rpc_timeout(conn, &rpc_timeout);

  // Ask for flow-control and consumer-cancel notices.
  amqp_table_entry_t capability_entries[3];
  capability_entries[0].key = amqp_cstring_bytes("connection.blocked");
  capability_entries[1].key = amqp_cstring_bytes("consumer_cancel_notify");
  capability_entries[2].key = amqp_cstring_bytes("authentication_failure_close");
  for (auto& entry : capability_entries) {
    entry.value.kind = AMQP_FIELD_KIND_BOOLEAN;
    entry.value.value.boolean = 1;
  }
  amqp_table_entry_t property_entry;
  property_entry.key = amqp_cstring_bytes("capabilities");
  property_entry.value.kind = AMQP_FIELD_KIND_TABLE;
  property_entry.value.value.table = amqp_table_t{.num_entries = 3, .entries = capability_entries};
  const amqp_table_t properties{.num_entries = 1, .entries = &property_entry};

  // User, password and virtual host go to the broker as they are; the locale is "en_US" and the
  // channel limit and frame size are the broker's (0 asks for no limit of our own).
  const std::string vhost = config.VHost.empty() ? "/" : config.VHost;
  const amqp_rpc_reply_t reply = amqp_login_with_properties(
      conn, vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, static_cast<int>(config.Heartbeat.count()),
      &properties, AMQP_SASL_METHOD_PLAIN, config.User.c_str(), config.Password.c_str());
  if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
    base::Error err;
    if (reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION &&
        reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
      err = serverError(close->reply_code, close->reply_text);
    } else if (reply.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) {
      err = libraryError(reply.library_error);
    } else {
      err = base::Error::New("amqp: login failed");
    }
    amqp_destroy_connection(conn);
    return base::Fail(base::Wrap(err, fmt::format("login to {}", address)));
  }
  auto core = std::make_shared<detail::ConnectionCore>(conn, localAddress(amqp_get_sockfd(conn)),
                                                       config.Heartbeat);
  return std::make_shared<BrokerConnection>(std::move(core));
}

BrokerConnection::BrokerConnection(std::shared_ptr<detail::ConnectionCore> core)
    : core_(std::move(core)) {}

BrokerConnection::~BrokerConnection() { (void)core_->Close(); }

base::Result<std::shared_ptr<BrokerChannel>> BrokerConnection::Channel() {
  auto id = core_->OpenChannel();
  if (!id) return base::Fail(id.error());
  return std::make_shared<BrokerChannel>(core_, *id);
}

base::Error BrokerConnection::Close() { return core_->Close(); }

bool BrokerConnection::IsClosed() const { return core_->IsClosed(); }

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
