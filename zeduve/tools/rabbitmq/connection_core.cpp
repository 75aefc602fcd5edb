/*
 * Serializes the use of one rabbitmq-c connection on an owner thread. `Call` queues a job through
 * `post`, an eventfd wakes `run`, and the caller blocks on a future until `runJobs` has run or
 * failed the job. Between batches, `readFrames` hands incoming frames to `handleFrame`, which
 * assembles deliveries for the consumer streams and passes methods on to `handleMethod`. Fatal
 * errors from both paths meet in `markDead`, which sets `dead_` for the owner thread and `closed_`
 * under `mu_` for the others, and so ends the loop. The channel maps need no lock because only the
 * owner thread touches them.
 */
#include "zeduve/tools/rabbitmq/connection_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "zeduve/tools/rabbitmq/amqp_coding.h"

namespace zeduve::tools::rabbitmq::detail {
namespace {

// How often the owner thread wakes up when nothing happens, to send heartbeats in time.
constexpr int kIdlePollMillis = 1000;

}  // namespace

// Takes over `conn`: `run` destroys it when the loop ends. The poll timeout is the smaller of one
// second and half the heartbeat, so a heartbeat of 1 s gives 500 ms, 60 s gives 1000 ms, and 0 (no
// heartbeat) also gives 1000 ms.
ConnectionCore::ConnectionCore(amqp_connection_state_t conn, std::string local_addr,
                               std::chrono::seconds heartbeat)
    : conn_(conn),
      local_addr_(std::move(local_addr)),
      // Wake at least twice per heartbeat interval, so heartbeats leave in time.
      idle_poll_millis_(
          heartbeat.count() > 0
              ? std::min<int>(kIdlePollMillis, static_cast<int>(heartbeat.count()) * 500)
              : kIdlePollMillis) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The thread starts in the body, once the members it uses are initialized and the eventfd
  // exists. `owner_id_` is stored before the constructor returns, so a job posted later finds it
  // set and its nested `Call`s run directly instead of waiting for themselves.
  owner_ = std::thread([this] { run(); });
  owner_id_.store(owner_.get_id());
}

// `Close` makes the loop end, which the join relies on. On a connection that is already dead it
// returns `ErrClosed()` at once, and the join just collects the finished thread.
ConnectionCore::~ConnectionCore() {
  (void)Close();
  // The destructor never runs on the owner thread, so the join cannot wait for itself: that thread
  // holds the core only as `this`, never as a shared_ptr (the operations posted to it capture
  // references and promises, consumers and deliveries hold their channel weakly), so the last
  // owner, which destroys it, is always another thread.
  if (owner_.joinable()) owner_.join();
  // Closed after the join because the owner thread polls and reads this descriptor until its loop
  // ends.
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// The first call returns no error and gives the close subscribers an empty reason. A later call
// gets `ErrClosed()`, normally from `post` without reaching the owner thread.
base::Error ConnectionCore::Close() {
  return CallErr([this]() -> base::Error {
    if (dead_) return ErrClosed();
    // The reply does not matter: the connection is torn down either way.
    (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    // No close-ok is sent here: this side started the close, so the broker is the one to confirm
    // it.
    markDead({}, /*send_close=*/false);
    return {};
  });
}

// Reads `closed_` rather than `dead_`, which belongs to the owner thread. The answer therefore
// comes without waiting for a running operation.
bool ConnectionCore::IsClosed() {
  base::MutexLock lock(mu_);
  return closed_;
}

// Each queue is notified once, whether it subscribes before or after the end. `markDead` sets
// `closed_` and takes the subscriber list under the same lock, so a queue is either in that list
// or sees `closed_` here and gets the stored reason immediately.
void ConnectionCore::NotifyClose(std::shared_ptr<NotifyQueue> queue) {
  base::Error reason;
  {
    base::MutexLock lock(mu_);
    if (!closed_) {
      close_subscribers_.push_back(std::move(queue));
      return;
    }
    reason = close_reason_;
  }
  // `queue` is still valid here, since it is moved from only on the branch that returns. The offer
  // happens outside the lock so that `mu_` is not held while the queue is being worked on.
  queue->Offer(std::move(reason));
  queue->Close();
}

// Listeners are called on the owner thread by `notifyBlocked`. A slow one delays frames,
// heartbeats and the operations of other threads.
void ConnectionCore::NotifyBlocked(std::function<void(bool, const std::string&)> listener) {
  base::MutexLock lock(mu_);
  blocked_listeners_.push_back(std::move(listener));
}

// Empty once the connection has closed, although the address itself is kept.
std::string ConnectionCore::LocalAddr() {
  base::MutexLock lock(mu_);
  return closed_ ? std::string() : local_addr_;
}

// Picks the lowest number not in `allocated_`; with 1, 2 and 4 taken, the new channel is 3. A
// number stays taken after its channel closes, until `ReleaseChannel`, so an old handle cannot act
// on a newer channel that got the same number.
base::Result<uint16_t> ConnectionCore::OpenChannel() {
  return Call<uint16_t>([this]() -> base::Result<uint16_t> {
    if (dead_) return base::Fail(ErrClosed());
    // A negotiated maximum of 0 means no limit, so the full range applies. The loop counter is an
    // `int` because a `uint16_t` would wrap from 65535 to 0 and never exceed the limit.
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
    // The number is recorded only after the broker has accepted the channel, so a failed open
    // leaves it free. The next line creates the empty `ChannelState` whose presence marks the
    // channel as open.
    allocated_.insert(id);
    channels_[id];
    return id;
  });
}

// Prefers the reason recorded by `closeChannelState`, so a caller whose channel the broker closed
// learns why, even if its operation came later.
base::Error ConnectionCore::channelClosedError(uint16_t id) {
  if (dead_) return ErrClosed();
  auto it = closed_reasons_.find(id);
  return it != closed_reasons_.end() ? it->second : ErrClosed();
}

base::Error ConnectionCore::Rpc(uint16_t id, std::function<void()> op) {
  return CallErr([&]() -> base::Error {
    if (dead_ || !channels_.count(id)) return channelClosedError(id);
    op();
    // The reply must be fetched right after `op`, in the same job: rabbitmq-c keeps just the
    // result of the latest RPC.
    return replyError(amqp_get_rpc_reply(conn_), id);
  });
}

base::Error ConnectionCore::ExchangeDeclare(uint16_t id, const ExchangeParams& p) {
  // `args` lives in this frame while the job uses it by reference. That works because the call
  // blocks until the job has run or failed.
  EncodedTable args(&p.Args);
  // The library's own declare call waits for a reply, which the broker does not send with
  // `nowait`, so the method is written by hand. If the broker refuses it, the refusal arrives
  // later as a channel close in `handleMethod`.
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

base::Result<QueueInfo> ConnectionCore::QueueDeclare(uint16_t id, const QueueParams& p) {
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
      // Without a reply there is no name from the broker, so the result repeats the requested one.
      return QueueInfo{.Name = p.Name};
    }
    amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn_, id, bytesOf(p.Name), 0, p.Durable,
                                                     p.Exclusive, p.AutoDelete, args.get());
    // Checked before `ok` is read, because the library returns a null pointer when the declare
    // fails.
    if (base::Error err = replyError(amqp_get_rpc_reply(conn_), id)) return base::Fail(err);
    return QueueInfo{
        .Name = textOf(ok->queue), .messages = ok->message_count, .consumers = ok->consumer_count};
  });
}

base::Error ConnectionCore::QueueBind(uint16_t id, const std::string& queue, const std::string& key,
                                      const std::string& exchange, bool no_wait,
                                      const Table& table) {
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

base::Error ConnectionCore::Qos(uint16_t id, uint16_t count, uint32_t size, bool global) {
  // rabbitmq-c takes the prefetch size before the count, the reverse of this method's parameter
  // order.
  return Rpc(id, [&] { amqp_basic_qos(conn_, id, size, count, global); });
}

base::Result<std::shared_ptr<DeliveryStream>> ConnectionCore::Consume(
    uint16_t id, std::weak_ptr<BrokerChannel> channel, const std::string& queue,
    const std::string& tag, bool auto_ack, bool exclusive, bool no_local, const Table& table) {
  EncodedTable args(&table);
  using StreamPtr = std::shared_ptr<DeliveryStream>;
  return Call<StreamPtr>([&]() -> base::Result<StreamPtr> {
    if (dead_ || !channels_.count(id)) return base::Fail(channelClosedError(id));
    amqp_basic_consume_ok_t* ok = amqp_basic_consume(conn_, id, bytesOf(queue), bytesOf(tag),
                                                     no_local, auto_ack, exclusive, args.get());
    if (base::Error err = replyError(amqp_get_rpc_reply(conn_), id)) return base::Fail(err);
    // Registers the tag from the reply, since the broker makes one up when `tag` is empty.
    // Deliveries that arrived during the RPC are still queued in the library and are handled after
    // this job, so they find the consumer already in the map.
    auto stream = std::make_shared<DeliveryStream>(textOf(ok->consumer_tag));
    channels_[id].consumers[stream->ConsumerTag()] = Consumer{stream, channel};
    return stream;
  });
}

base::Error ConnectionCore::Cancel(uint16_t id, const std::string& tag, bool no_wait) {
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
    // The stream ends even when the cancel failed, so its reader is not left waiting. If the
    // failure closed the channel or the connection, the consumer is already gone and this does
    // nothing.
    endConsumer(id, tag);
    return err;
  });
}

// Success means that the message was written to the connection, not that a queue took it. A
// message the broker returns as undeliverable is read and dropped by `handleMethod`.
base::Error ConnectionCore::Publish(uint16_t id, const std::string& exchange,
                                    const std::string& key, bool mandatory, bool immediate,
                                    const Publishing& m) {
  EncodedTable headers(m.headers ? &*m.headers : nullptr);
  return CallErr([&]() -> base::Error {
    if (dead_ || !channels_.count(id)) return channelClosedError(id);
    amqp_basic_properties_t props{};
    props._flags = 0;
    // A property is sent only if its flag is set, so an empty string is left out rather than sent
    // as an empty value. The fields point into `m`, which outlives the job because the caller is
    // blocked.
    auto text = [&](const std::string& value, amqp_flags_t flag, amqp_bytes_t& field) {
      if (value.empty()) return;
      props._flags |= flag;
      field = bytesOf(value);
    };
    text(m.ContentType, AMQP_BASIC_CONTENT_TYPE_FLAG, props.content_type);
    text(m.content_encoding, AMQP_BASIC_CONTENT_ENCODING_FLAG, props.content_encoding);
    text(m.correlation_id, AMQP_BASIC_CORRELATION_ID_FLAG, props.correlation_id);
    text(m.reply_to, AMQP_BASIC_REPLY_TO_FLAG, props.reply_to);
    text(m.expiration, AMQP_BASIC_EXPIRATION_FLAG, props.expiration);
    text(m.message_id, AMQP_BASIC_MESSAGE_ID_FLAG, props.message_id);
    text(m.Type, AMQP_BASIC_TYPE_FLAG, props.type);
    text(m.user_id, AMQP_BASIC_USER_ID_FLAG, props.user_id);
    text(m.app_id, AMQP_BASIC_APP_ID_FLAG, props.app_id);
    if (m.headers) {
      props._flags |= AMQP_BASIC_HEADERS_FLAG;
      props.headers = headers.get();
    }
    // Zero counts as unset here and for the priority below, so the property is omitted and the
    // broker applies its default.
    if (m.delivery_mode != 0) {
      props._flags |= AMQP_BASIC_DELIVERY_MODE_FLAG;
      props.delivery_mode = m.delivery_mode;
    }
    if (m.priority != 0) {
      props._flags |= AMQP_BASIC_PRIORITY_FLAG;
      props.priority = m.priority;
    }
    if (m.timestamp) {
      props._flags |= AMQP_BASIC_TIMESTAMP_FLAG;
      props.timestamp = *m.timestamp;
    }
    return statusError(amqp_basic_publish(conn_, id, bytesOf(exchange), bytesOf(key), mandatory,
                                          immediate, &props, bytesOf(m.body)));
  });
}

// Acknowledgements have no reply in AMQP, so success here only means that the frame was written.
// The same holds for `Nack` and `Reject`.
base::Error ConnectionCore::Ack(uint16_t id, uint64_t tag, bool multiple) {
  return CallErr([&]() -> base::Error {
    if (dead_ || !channels_.count(id)) return channelClosedError(id);
    return statusError(amqp_basic_ack(conn_, id, tag, multiple));
  });
}

base::Error ConnectionCore::Nack(uint16_t id, uint64_t tag, bool multiple, bool requeue) {
  return CallErr([&]() -> base::Error {
    if (dead_ || !channels_.count(id)) return channelClosedError(id);
    return statusError(amqp_basic_nack(conn_, id, tag, multiple, requeue));
  });
}

base::Error ConnectionCore::Reject(uint16_t id, uint64_t tag, bool requeue) {
  return CallErr([&]() -> base::Error {
    if (dead_ || !channels_.count(id)) return channelClosedError(id);
    return statusError(amqp_basic_reject(conn_, id, tag, requeue));
  });
}

base::Error ConnectionCore::CloseChannel(uint16_t id) {
  return CallErr([&]() -> base::Error {
    if (dead_ || !channels_.count(id)) return channelClosedError(id);
    amqp_channel_close(conn_, id, AMQP_REPLY_SUCCESS);
    base::Error err = replyError(amqp_get_rpc_reply(conn_), id);
    // If the broker closed the channel first, `replyError` has already removed it and stored the
    // broker's reason. This call then finds no channel and leaves that reason in place.
    closeChannelState(id, ErrClosed());
    return err;
  });
}

bool ConnectionCore::ChannelClosed(uint16_t id) {
  auto result = Call<bool>([&]() -> base::Result<bool> { return dead_ || !channels_.count(id); });
  // A failed call means that the connection is gone, which counts as closed for each of its
  // channels.
  return !result || *result;
}

// Closes the channel if it is still open, then forgets it. On a dead connection the job may not
// run at all, which does no harm because no number will be handed out again.
void ConnectionCore::ReleaseChannel(uint16_t id) {
  (void)Call<bool>([&]() -> base::Result<bool> {
    if (!dead_ && channels_.count(id)) {
      amqp_channel_close(conn_, id, AMQP_REPLY_SUCCESS);
      (void)replyError(amqp_get_rpc_reply(conn_), id);
      closeChannelState(id, ErrClosed());
    }
    // These erasures come last because `closeChannelState` stores a reason for `id`. Left behind,
    // it would be reported for a later channel with the same number.
    allocated_.erase(id);
    closed_reasons_.erase(id);
    return true;
  });
}

// Checking `closed_` and queuing under one lock ensures that no job is stranded: it is either
// refused here, or in `jobs_` when `markDead` empties that list, or already taken by `runJobs`.
bool ConnectionCore::post(Job job) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  wake();
  return true;
}

void ConnectionCore::wake() {
  const uint64_t one = 1;
  // The eventfd adds up its writes, so three posts before the owner wakes cost one read, and
  // `runJobs` then takes the three jobs together. A failed write on a full counter can be ignored,
  // since the descriptor is readable then anyway.
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof(one));
}

// `dead_` is tested again after the jobs because one of them may have ended the connection, after
// which no more frames may be read from it.
void ConnectionCore::run() {
  while (!dead_) {
    runJobs();
    if (dead_) break;
    if (!readFrames()) break;
    waitForWork();
  }
  // Destroyed on the owner thread once the loop is over, so no operation can still be using the
  // connection state. Later calls fail in `post`, before they could touch `conn_`.
  amqp_destroy_connection(conn_);
  conn_ = nullptr;
}

void ConnectionCore::runJobs() {
  std::deque<Job> jobs;
  {
    base::MutexLock lock(mu_);
    // Taking the whole list lets the jobs run without `mu_`, which `markDead` locks when a job
    // ends the connection. The rest of the batch is then failed here: if the first of three jobs
    // is a `Close`, the other two receive `ErrClosed()`.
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

bool ConnectionCore::readFrames() {
  while (!dead_) {
    amqp_frame_t frame;
    timeval zero{0, 0};
    // The zero timeout turns this into a check for frames that are already there;
    // `AMQP_STATUS_TIMEOUT` means there are no more. The library also sends due heartbeats in this
    // call, which is why the loop has to come round regularly.
    const int status = amqp_simple_wait_frame_noblock(conn_, &frame, &zero);
    if (status == AMQP_STATUS_TIMEOUT) break;
    if (status != AMQP_STATUS_OK) {
      markDead(libraryError(status), /*send_close=*/false);
      break;
    }
    handleFrame(frame);
  }
  // Releases the memory of decoded frames, so it must follow their handling. Whatever is needed
  // for longer has to be copied out by the handlers first.
  if (!dead_) amqp_maybe_release_buffers(conn_);
  return !dead_;
}

void ConnectionCore::waitForWork() {
  // Frames or bytes that rabbitmq-c has already read no longer show on the socket. Polling now
  // could sleep for the full timeout with work at hand.
  if (amqp_frames_enqueued(conn_) || amqp_data_in_buffer(conn_)) return;
  pollfd fds[2] = {{.fd = amqp_get_sockfd(conn_), .events = POLLIN, .revents = 0},
                   {.fd = wake_fd_, .events = POLLIN, .revents = 0}};
  // A job posted after `runJobs` leaves the eventfd readable, so this poll returns at once instead
  // of missing it. The counter is reset before the next `runJobs`, and a job queued after the
  // reset signals again. Socket data is left for `readFrames`.
  if (::poll(fds, 2, idle_poll_millis_) > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof(count));
  }
}

// A message comes as a method frame, a header frame and then zero or more body frames. The method
// sets `assembling`; header and body frames on a channel that is unknown or not assembling are
// skipped.
void ConnectionCore::handleFrame(const amqp_frame_t& frame) {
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
    state.pending.body.reserve(state.body_size);
    // An empty message has no body frames, so it is complete with its header.
    if (state.body_size == 0) completeDelivery(id, state);
  } else if (frame.frame_type == AMQP_FRAME_BODY) {
    const amqp_bytes_t& fragment = frame.payload.body_fragment;
    state.pending.body.append(static_cast<const char*>(fragment.bytes), fragment.len);
    // Large bodies arrive in pieces: with a `body_size` of 10 and fragments of 6 and 4 bytes, the
    // second one completes the message.
    if (state.pending.body.size() >= state.body_size) completeDelivery(id, state);
  }
}

// Fields whose flag is not set have no meaningful value in the library's struct, so the delivery
// keeps its defaults for them.
void ConnectionCore::copyProperties(const amqp_basic_properties_t& p, Delivery& d) {
  if (p._flags & AMQP_BASIC_HEADERS_FLAG) d.headers = decodeTable(p.headers);
  if (p._flags & AMQP_BASIC_CONTENT_TYPE_FLAG) d.ContentType = textOf(p.content_type);
  if (p._flags & AMQP_BASIC_CONTENT_ENCODING_FLAG) d.content_encoding = textOf(p.content_encoding);
  if (p._flags & AMQP_BASIC_DELIVERY_MODE_FLAG) d.delivery_mode = p.delivery_mode;
  if (p._flags & AMQP_BASIC_PRIORITY_FLAG) d.priority = p.priority;
  if (p._flags & AMQP_BASIC_CORRELATION_ID_FLAG) d.correlation_id = textOf(p.correlation_id);
  if (p._flags & AMQP_BASIC_REPLY_TO_FLAG) d.reply_to = textOf(p.reply_to);
  if (p._flags & AMQP_BASIC_MESSAGE_ID_FLAG) d.message_id = textOf(p.message_id);
}

void ConnectionCore::completeDelivery(uint16_t id, ChannelState& state) {
  Delivery delivery = std::move(state.pending);
  const bool discard = state.discard;
  // The channel state is reset before the early returns below, so that a dropped message leaves
  // nothing behind for the next one.
  state.pending = {};
  state.assembling = false;
  state.discard = false;
  if (discard) return;
  auto consumer = state.consumers.find(delivery.consumer_tag);
  // A delivery for a consumer that was just cancelled stays unacknowledged; the broker requeues
  // it when the channel closes.
  if (consumer == state.consumers.end()) return;
  // The delivery gets the weak channel reference, so an unread message does not keep its channel
  // alive.
  delivery.acknowledger = consumer->second.channel;
  (void)id;
  consumer->second.stream->Push(std::move(delivery));
}

void ConnectionCore::handleMethod(uint16_t id, const amqp_method_t& method) {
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
      state.pending.consumer_tag = textOf(deliver->consumer_tag);
      state.pending.delivery_tag = deliver->delivery_tag;
      state.pending.redelivered = deliver->redelivered != 0;
      state.pending.exchange = textOf(deliver->exchange);
      state.pending.routing_key = textOf(deliver->routing_key);
      return;
    }
    // A returned message is followed by header and body frames like a delivery. It is assembled
    // with `discard` set, so that those frames are consumed and then dropped in
    // `completeDelivery`.
    case AMQP_BASIC_RETURN_METHOD: {
      auto it = channels_.find(id);
      if (it == channels_.end()) return;
      it->second.assembling = true;
      it->second.discard = true;
      it->second.body_size = 0;
      it->second.pending = Delivery{};
      return;
    }
    // Here the broker cancels the consumer, for example because its queue was deleted. The stream
    // ends, but the channel stays open.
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
      // Keeping the broker's error lets later operations on this channel report the real cause
      // through `channelClosedError`.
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

void ConnectionCore::notifyBlocked(bool blocked, const std::string& reason) {
  std::vector<std::function<void(bool, const std::string&)>> listeners;
  {
    base::MutexLock lock(mu_);
    // Calling a copy without the lock lets a listener call `NotifyBlocked` itself. One added that
    // way first hears of the next change.
    listeners = blocked_listeners_;
  }
  for (auto& listener : listeners) listener(blocked, reason);
}

// An unknown channel or tag is ignored, because a cancel from the broker and one from `Cancel` can
// both reach the same consumer.
void ConnectionCore::endConsumer(uint16_t id, const std::string& tag) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  auto consumer = it->second.consumers.find(tag);
  if (consumer == it->second.consumers.end()) return;
  consumer->second.stream->End();
  it->second.consumers.erase(consumer);
}

// Ends the streams before dropping them so that their readers stop waiting. `allocated_` is left
// alone: the number stays reserved until `ReleaseChannel`. Calling this again for the same channel
// keeps the first reason.
void ConnectionCore::closeChannelState(uint16_t id, base::Error reason) {
  auto it = channels_.find(id);
  if (it == channels_.end()) return;
  for (auto& [tag, consumer] : it->second.consumers) consumer.stream->End();
  channels_.erase(it);
  closed_reasons_[id] = std::move(reason);
}

base::Error ConnectionCore::statusError(int status) {
  if (status == AMQP_STATUS_OK) return {};
  base::Error err = libraryError(status);
  markDead(err, /*send_close=*/false);
  return err;
}

// The type of reply decides how far the damage goes. A library exception or a connection close
// ends the whole connection, a channel close ends just channel `id`, and the remaining errors are
// returned without changing any state.
base::Error ConnectionCore::replyError(const amqp_rpc_reply_t& reply, uint16_t id) {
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
        // The broker waits for this confirmation before the channel number can be opened again.
        amqp_channel_close_ok_t ok{};
        (void)amqp_send_method(conn_, id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
        closeChannelState(id, err);
        return err;
      }
      return base::Errorf("amqp: unexpected server reply {:#x}", reply.reply.id);
  }
  return base::Error::New("amqp: unknown RPC reply");
}

void ConnectionCore::markDead(const base::Error& reason, bool send_close) {
  // The first reason wins: a failure that follows from the first one neither replaces it nor
  // notifies the subscribers twice.
  if (dead_) return;
  dead_ = true;
  if (send_close) {
    amqp_connection_close_ok_t ok{};
    (void)amqp_send_method(conn_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
  }
  std::vector<std::shared_ptr<NotifyQueue>> subscribers;
  std::deque<Job> jobs;
  {
    base::MutexLock lock(mu_);
    // `closed_` is set in the same locked step that empties both lists, which `post` and
    // `NotifyClose` depend on. It also comes before the notifications, so a subscriber that wakes
    // up already finds `IsClosed` true.
    closed_ = true;
    close_reason_ = reason;
    subscribers.swap(close_subscribers_);
    jobs.swap(jobs_);
  }
  for (auto& [id, state] : channels_) {
    for (auto& [tag, consumer] : state.consumers) consumer.stream->End();
  }
  channels_.clear();
  // These are jobs posted since `runJobs` took its batch. Failing them fulfils their promises;
  // otherwise their callers would block forever, as the loop does not run again.
  for (Job& job : jobs) job.fail(ErrClosed());
  for (auto& queue : subscribers) {
    queue->Offer(reason);
    queue->Close();
  }
}

}  // namespace zeduve::tools::rabbitmq::detail
