// The owner thread of one broker connection (see broker.h): the only thread that touches the
// rabbitmq-c connection state. It reads the frames of every channel, answers heartbeats, turns
// deliveries into `DeliveryStream` pushes and runs the operations that other threads post to it,
// one at a time, handing each result back through a future.
#pragma once

#include <amqp.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/rabbitmq/broker.h"

namespace zeduve::tools::rabbitmq::detail {

// The state of one connection; everything that touches `conn_` runs on the owner thread.
class ConnectionCore {
 public:
  ConnectionCore(amqp_connection_state_t conn, std::string local_addr,
                 std::chrono::seconds heartbeat);

  ~ConnectionCore();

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

  base::Error Close();
  bool IsClosed();
  void NotifyClose(std::shared_ptr<NotifyQueue> queue);
  void NotifyBlocked(std::function<void(bool, const std::string&)> listener);
  std::string LocalAddr();

  // The operations of `BrokerChannel`, run on the owner thread.

  base::Result<uint16_t> OpenChannel();

  // Runs `op` when channel `id` is open; it returns the rabbitmq-c reply of its RPC.
  base::Error Rpc(uint16_t id, std::function<void()> op);
  base::Error ExchangeDeclare(uint16_t id, const ExchangeParams& p);
  base::Result<QueueInfo> QueueDeclare(uint16_t id, const QueueParams& p);

  base::Error QueueBind(uint16_t id, const std::string& queue, const std::string& key,
                        const std::string& exchange, bool no_wait, const Table& table);

  base::Error Qos(uint16_t id, uint16_t count, uint32_t size, bool global);

  base::Result<std::shared_ptr<DeliveryStream>> Consume(
      uint16_t id, std::weak_ptr<BrokerChannel> channel, const std::string& queue,
      const std::string& tag, bool auto_ack, bool exclusive, bool no_local, const Table& table);

  base::Error Cancel(uint16_t id, const std::string& tag, bool no_wait);

  base::Error Publish(uint16_t id, const std::string& exchange, const std::string& key,
                      bool mandatory, bool immediate, const Publishing& m);

  base::Error Ack(uint16_t id, uint64_t tag, bool multiple);
  base::Error Nack(uint16_t id, uint64_t tag, bool multiple, bool requeue);
  base::Error Reject(uint16_t id, uint64_t tag, bool requeue);
  base::Error CloseChannel(uint16_t id);
  bool ChannelClosed(uint16_t id);

  // Forgets channel `id` for good once its handle is gone, so the number can be used again.
  void ReleaseChannel(uint16_t id);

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

  // The error of an operation on channel `id` that is not open.
  base::Error channelClosedError(uint16_t id);

  bool post(Job job);
  void wake();
  void run();
  void runJobs();

  // Reads every frame that is already there; false once the connection is gone.
  bool readFrames();
  void waitForWork();
  void handleFrame(const amqp_frame_t& frame);
  static void copyProperties(const amqp_basic_properties_t& p, Delivery& d);
  void completeDelivery(uint16_t id, ChannelState& state);
  void handleMethod(uint16_t id, const amqp_method_t& method);
  void notifyBlocked(bool blocked, const std::string& reason);
  void endConsumer(uint16_t id, const std::string& tag);
  void closeChannelState(uint16_t id, base::Error reason);

  // Converts a status of a write without reply; a failed write leaves the connection unusable.
  base::Error statusError(int status);

  // Converts the reply of an RPC on channel `id`, applying what it means to the channel or the
  // connection.
  base::Error replyError(const amqp_rpc_reply_t& reply, uint16_t id);

  // Ends the connection: pending and later operations fail, consumer streams end, close
  // subscribers receive `reason` (none after `Close`).
  void markDead(const base::Error& reason, bool send_close);

  // Owner thread only.
  amqp_connection_state_t conn_;
  bool dead_ = false;
  std::map<uint16_t, ChannelState> channels_;
  std::set<uint16_t> allocated_;
  std::map<uint16_t, base::Error> closed_reasons_;

  base::Mutex mu_;
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::Error close_reason_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<NotifyQueue>> close_subscribers_ GUARDED_BY(mu_);
  std::vector<std::function<void(bool, const std::string&)>> blocked_listeners_ GUARDED_BY(mu_);
  const std::string local_addr_;
  const int idle_poll_millis_;
  int wake_fd_ = -1;
  std::atomic<std::thread::id> owner_id_;
  std::thread owner_;
};

}  // namespace zeduve::tools::rabbitmq::detail
