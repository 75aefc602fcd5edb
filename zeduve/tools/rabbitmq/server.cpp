/*
 * Serves the router's groups over one connection and runs each delivery through its handler chain.
 * A round of ListenAndServe binds all groups, starts one consumer and one thread per channel, then
 * waits for a reconnection, a close or the end of the context; a successful reconnection starts
 * the next round. Workers pick handlers by routing key and run them through a DeliveryContext.
 * Shutdown, called from another thread, cancels the consumers, waits until the worker count is
 * zero and closes the connection. The channels, consumer tags, count and threads they share are
 * guarded by mu_.
 */
#include "zeduve/tools/rabbitmq/server.h"

#include <fmt/format.h>

namespace zeduve::tools::rabbitmq {

DeliveryContext::DeliveryContext(base::Context ctx, rabbitmq::Delivery delivery,
                                 std::shared_ptr<BrokerChannel> channel,
                                 std::vector<ControllerFunc> handlers,
                                 std::shared_ptr<Logger> logger)
    : Delivery(std::move(delivery)),
      Channel(std::move(channel)),
      ctx_(std::move(ctx)),
      handlers_(std::move(handlers)),
      logger_(std::move(logger)) {}

// The position is a member, so a nested call from a handler advances the same chain. With two
// handlers, if the first calls Next, the second runs inside it; back in the outer loop the index
// is past the end and nothing runs twice.
void DeliveryContext::Next() {
  while (true) {
    ++index_;
    if (index_ < 0 || static_cast<size_t>(index_) >= handlers_.size()) return;
    handlers_[static_cast<size_t>(index_)](*this);
    // Only a successful rejection ends the chain early; an acknowledgement does not.
    if (Nacked) return;
  }
}

base::Error DeliveryContext::BindJSON(boost::json::value& target) const {
  boost::system::error_code ec;
  // The overload with an error code reports malformed JSON without throwing. Parsing into a local
  // value leaves target unchanged on failure.
  boost::json::value value = boost::json::parse(Delivery.body, ec);
  if (ec) {
    return base::Wrap(base::Error::New(ec.message()),
                      "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
  }
  target = std::move(value);
  return {};
}

bool DeliveryContext::Ack() {
  if (Nacked) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack: message with key {} nacked",
                             Delivery.routing_key);
    return false;
  }
  // A repeated call succeeds without asking the broker again, because AMQP treats a second
  // acknowledgement of one delivery as a channel error.
  if (Acked) return true;
  // Covers this delivery alone; with multiple set, earlier unacknowledged deliveries on the
  // channel would be confirmed too.
  if (base::Error err = Delivery.Ack(/*multiple=*/false)) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Ack failed: {}", err);
    return false;
  }
  logger_->TracefWithCtx(ctx_, "tools: AMQP Consumer {} acknowledged", Delivery.routing_key);
  // Set only after the broker call succeeded, so a failed acknowledgement can be tried again.
  Acked = true;
  return true;
}

bool DeliveryContext::Nack(bool requeue, const base::Error& err) {
  if (Acked) {
    logger_->WarningfWithCtx(ctx_, "tools rabbitmq DeliveryContext Nack: message with key {} acked",
                             Delivery.routing_key);
    return false;
  }
  if (Nacked) {
    logger_->WarningfWithCtx(
        ctx_, "tools rabbitmq DeliveryContext Nack: message with key {} already nacked",
        Delivery.routing_key);
    return false;
  }
  // Logs the handler's reason before the rejection is sent, so it is recorded even if that call
  // fails.
  logger_->ErrorfWithCtx(ctx_,
                         "tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}",
                         Delivery.routing_key, err);
  if (base::Error reject_err = Delivery.Reject(requeue)) {
    logger_->ErrorfWithCtx(ctx_,
                           "tools rabbitmq DeliveryContext Nack failed: consumer [{}] error: {}",
                           Delivery.routing_key, reject_err);
    return false;
  }
  // Next checks this flag, so after a failed rejection the chain goes on.
  Nacked = true;
  return true;
}

Server::Server(std::shared_ptr<Connection> conn, const Router& router)
    : Conn(std::move(conn)), router_(router), logger_(FallbackLogger()) {}

Server::~Server() { joinWorkers(); }

ServerOption ServerWithLogger(std::shared_ptr<Logger> logger) {
  return [logger = std::move(logger)](Server& server) {
    // An empty logger becomes one that discards everything, so the rest of the class can use
    // logger_ without a null check.
    server.logger_ = logger ? logger : std::make_shared<NopLogger>();
  };
}

base::Result<std::shared_ptr<BrokerChannel>> Server::newChannel() {
  auto channel = Conn->Channel();
  if (!channel) {
    return base::Fail(
        base::Wrap(channel.error(), "tools rabbitmq Server newChannel Channel failed"));
  }
  return channel;
}

// Opens one channel per worker, then declares and binds on each. Repeating a declaration or
// binding with equal arguments changes nothing at the broker.
base::Error Server::bindGroup(const RouterGroup& group) {
  std::vector<std::shared_ptr<BrokerChannel>> channels;
  for (int i = 0; i < group.workers(); ++i) {
    auto channel = newChannel();
    if (!channel)
      return base::Wrap(channel.error(), "tools rabbitmq Server bindGroup newChannel failed");
    channels.push_back(*channel);
    {
      base::MutexLock lock(mu_);
      // Recorded before the channel is set up, under the lock because Shutdown reads this map from
      // another thread.
      routerGroupChannels_[&group].push_back(*channel);
    }
  }
  for (const auto& channel : channels) {
    if (base::Error err = channel->ExchangeDeclare(group.exchangeParams())) {
      return base::Wrap(err, "tools rabbitmq Server bindGroup ExchangeDeclare failed");
    }
    auto queue = channel->QueueDeclare(group.queueParams());
    if (!queue)
      return base::Wrap(queue.error(), "tools rabbitmq Server bindGroup QueueDeclare failed");
    // Without the global flag RabbitMQ applies the limit to each consumer separately, so a group's
    // unacknowledged messages can reach the prefetch count times its workers.
    if (base::Error err = channel->Qos(static_cast<uint16_t>(group.qos().PrefetchCount),
                                       static_cast<uint32_t>(group.qos().PrefetchSize),
                                       /*global=*/false)) {
      return base::Wrap(err, "tools rabbitmq Server bindGroup Qos failed");
    }
    for (const std::string& pattern : group.bindings()) {
      if (base::Error err = channel->QueueBind(queue->Name, pattern, group.exchangeParams().Name,
                                               /*no_wait=*/false, {})) {
        return base::Wrap(err, "tools rabbitmq Server bindGroup QueueBind failed");
      }
    }
  }
  return {};
}

base::Error Server::ListenAndServe(const base::Context& ctx) {
  while (true) {
    logger_->InfofWithCtx(ctx, "tools rabbitmq Server ListenAndServe started listening");
    // All groups are bound before the first consumer starts, so a refused declaration ends the
    // call before this round has any worker.
    for (const auto& group : router_.queuesGroups()) {
      if (base::Error err = bindGroup(*group)) {
        joinWorkers();
        return base::Wrap(err, "tools rabbitmq Server ListenAndServe bindGroup failed");
      }
    }
    for (const auto& group : router_.queuesGroups()) {
      std::vector<std::shared_ptr<BrokerChannel>> channels;
      {
        base::MutexLock lock(mu_);
        // Copied so that the Consume calls below, which talk to the broker, do not hold mu_.
        channels = routerGroupChannels_[group.get()];
      }
      const ConsumerParams& consumer = group->queueConsumerParams();
      for (const auto& channel : channels) {
        auto stream = channel->Consume(group->queueParams().Name, consumer.ConsumerName,
                                       consumer.AutoAck, /*exclusive=*/false, /*no_local=*/false,
                                       /*no_wait=*/false, consumer.ConsumerArgs);
        if (!stream) {
          joinWorkers();
          return base::Wrap(stream.error(), "tools rabbitmq Server ListenAndServe Consume failed");
        }
        // Tag, count and thread are recorded under one lock. A worker needs the same lock to count
        // itself down, so it cannot do so before it was counted.
        base::MutexLock lock(mu_);
        // Kept because Shutdown must cancel by the tag actually in use, which the broker makes up
        // when the configured name is empty.
        consumer_tags_[channel.get()] = (*stream)->ConsumerTag();
        ++workersWG_;
        // The thread holds its own references to channel and stream. The group is a plain pointer
        // into the router, which must outlive the server.
        workers_.emplace_back([this, ctx, group = group.get(), channel, stream = *stream] {
          worker(ctx, *group, channel, stream);
        });
      }
    }
    auto reconnect = Conn->NotifyReconnect(std::make_shared<NotifyQueue>(1));
    auto closed = Conn->NotifyClose(std::make_shared<NotifyQueue>(1));
    // The index follows the order of the list: 0 is a reconnection, 1 a close. No event means that
    // ctx ended.
    auto event = Select(ctx, {reconnect.get(), closed.get()});
    if (!event) {
      joinWorkers();
      return base::Wrap(ctx.Err(), "tools rabbitmq Server ListenAndServe Done failed");
    }
    if (event->first == 0) {
      if (event->second) {
        joinWorkers();
        return base::Wrap(event->second,
                          "tools rabbitmq Server ListenAndServe NotifyReconnect failed");
      }
      // The old channels died with the old connection, and their workers with them.
      joinWorkers();
      base::MutexLock lock(mu_);
      // bindGroup appends to these lists, so leftovers would make the next round consume on dead
      // channels. The tags are keyed by channel address and go with them.
      routerGroupChannels_.clear();
      consumer_tags_.clear();
      continue;
    }
    joinWorkers();
    // A close without an error is an orderly one, such as after Shutdown, and ends serving without
    // an error.
    if (event->second) {
      return base::Wrap(event->second, "tools rabbitmq Server ListenAndServe NotifyClose failed");
    }
    return {};
  }
}

void Server::worker(const base::Context& ctx, const RouterGroup& group,
                    const std::shared_ptr<BrokerChannel>& channel,
                    const std::shared_ptr<DeliveryStream>& stream) {
  // Ends when Receive yields no delivery. Until then one delivery is handled completely before the
  // next is taken.
  while (auto delivery = stream->Receive(ctx)) {
    logger_->TracefWithCtx(ctx, "tools rabbitmq Server worker: received message with routingKey {}",
                           delivery->routing_key);
    std::vector<ControllerFunc> handlers = group.engine().Route(delivery->routing_key);
    // Without a handler the delivery is neither acknowledged nor rejected.
    if (handlers.empty()) continue;
    // The delivery is moved only now, after its routing key was read for the log and the route.
    DeliveryContext dc(ctx, std::move(*delivery), channel, std::move(handlers), logger_);
    dc.Next();
  }
  base::MutexLock lock(mu_);
  // Counted down under mu_ and then announced, so a waiting Shutdown checks the count again.
  --workersWG_;
  workers_done_.NotifyAll();
}

// Takes the threads out under the lock but joins them without it: a finishing worker needs mu_, so
// joining while holding it would deadlock. It only waits and does not stop anyone. A second call
// finds an empty list.
void Server::joinWorkers() {
  std::vector<std::thread> workers;
  {
    base::MutexLock lock(mu_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
}

// Stops the consumers first, so that running handlers can finish while the connection is still
// open for their acknowledgements.
base::Error Server::Shutdown(const base::Context& ctx) {
  std::vector<std::pair<std::shared_ptr<BrokerChannel>, std::string>> consumers;
  {
    base::MutexLock lock(mu_);
    for (const auto& [group, channels] : routerGroupChannels_) {
      for (const auto& channel : channels) {
        // A channel that is bound but not yet consuming has no tag, so the configured consumer
        // name stands in.
        auto tag = consumer_tags_.find(channel.get());
        consumers.emplace_back(channel, tag != consumer_tags_.end()
                                            ? tag->second
                                            : group->queueConsumerParams().ConsumerName);
      }
    }
  }
  // Runs without mu_, which workers need in order to finish. A failed cancel is ignored, so the
  // other consumers are still cancelled.
  for (auto& [channel, tag] : consumers) (void)channel->Cancel(tag, /*no_wait=*/false);
  base::Error result;
  {
    // The condition variable does not notice the end of ctx by itself, so this callback wakes it.
    // Taking mu_ keeps the wake-up from falling between the check and the sleep. It is registered
    // before mu_ is locked below, because it needs that lock itself.
    base::DoneCallback wake = ctx.OnDone([this] {
      base::MutexLock lock(mu_);
      workers_done_.NotifyAll();
    });
    base::MutexLock lock(mu_);
    workers_done_.Wait(mu_, [&]() REQUIRES(mu_) { return workersWG_ == 0 || ctx.Done(); });
    // Workers still counted here mean that ctx ended the wait. The connection is closed in either
    // case.
    if (workersWG_ != 0) result = base::Error::New("tools rabbitmq Server Shutdown interrupted");
  }
  Conn->Close(ctx);
  return result;
}

}  // namespace zeduve::tools::rabbitmq
