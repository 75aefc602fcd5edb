/*
 * Publishes messages on a channel that a background watcher replaces whenever the connection
 * reconnects. init prepares the first channel and starts the watcher; Publish loads the current
 * channel from a shared slot for each attempt, so a retry picks up the replacement without talking
 * to the watcher. The two otherwise share connClosed_, which the watcher sets on its way out and
 * which stops further retries. Close and the destructor end the watcher through the close_ queue.
 */
#include "zeduve/tools/rabbitmq/publisher.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "base/trace/trace.h"

namespace zeduve::tools::rabbitmq {

Publisher::Publisher(std::shared_ptr<Connection> conn, ExchangeParams exchange)
    : conn_(std::move(conn)),
      exchangeParams_(std::move(exchange)),
      loggerCfg_{FallbackLogger(), {}} {}

// The watcher thread uses this object, so it must be joined before the members are destroyed.
Publisher::~Publisher() { stopWatcher(); }

PublisherOption PublisherWithRetries() {
  return [](Publisher& p) { p.retryPublish_ = true; };
}

// Replaces the whole logger configuration, so leaving out the formatter also clears one set by an
// earlier option.
PublisherOption PublisherWithLogger(std::shared_ptr<Logger> logger, LogFormatter formatter) {
  return [logger = std::move(logger), formatter = std::move(formatter)](Publisher& p) {
    p.loggerCfg_ = {logger, formatter};
  };
}

PublisherOption PublisherWithQueue(QueueParams queue, std::string binding_key) {
  return [queue = std::move(queue), key = std::move(binding_key)](Publisher& p) {
    p.declareQueue_ = true;
    p.queueParams_ = queue;
    p.bindingKey_ = key;
  };
}

PublisherOption PublisherWithMaxTimeout(std::chrono::nanoseconds max_timeout) {
  return [max_timeout](Publisher& p) { p.maxTimeout_ = max_timeout; };
}

PublisherOption PublisherWithTraceInjection() {
  return [](Publisher& p) { p.withTraceInjection_ = true; };
}

PublisherOption PublisherWithBackoffSleeper(BackoffSleeper sleeper) {
  return [sleeper = std::move(sleeper)](Publisher& p) { p.sleeper_ = sleeper; };
}

base::Error Publisher::init() {
  // An option may have set an empty logger; the code below dereferences it without checking.
  if (!loggerCfg_.Logger) loggerCfg_.Logger = std::make_shared<NopLogger>();
  if (base::Error err = prepareChannelAndTransport()) {
    return base::Wrap(err, "tools rabbitmq NewPublisher prepareChannelAndTransport failed");
  }
  // Started last, so the watcher never runs without a first channel, and a failed init leaves no
  // thread to join.
  watcher_ = std::thread([this] { watchReconnect(); });
  return {};
}

base::Error Publisher::newChannel() {
  auto channel = conn_->Channel();
  if (!channel)
    return base::Wrap(channel.error(), "tools rabbitmq Publisher newChannel Channel failed");
  ch_.store(*channel);
  return {};
}

// The order matters: the binding names both the exchange and the queue, so both must exist first.
// Repeating this after a reconnection is harmless on the broker as long as the properties are
// unchanged.
base::Error Publisher::declareAndBind(BrokerChannel& channel) {
  if (base::Error err = channel.ExchangeDeclare(exchangeParams_)) {
    return base::Wrap(err, "tools rabbitmq Publisher declareAndBind ExchangeDeclare failed");
  }
  if (!declareQueue_) return {};
  auto queue = channel.QueueDeclare(queueParams_);
  if (!queue) {
    return base::Wrap(queue.error(), "tools rabbitmq Publisher declareAndBind QueueDeclare failed");
  }
  // Takes the name from the broker's reply, because the broker generates one when a queue is
  // declared with an empty name.
  if (base::Error err = channel.QueueBind(queue->Name, bindingKey_, exchangeParams_.Name,
                                          /*no_wait=*/false, {})) {
    return base::Wrap(err, "tools rabbitmq Publisher declareAndBind QueueBind failed");
  }
  return {};
}

// Runs on the constructing thread through init, and later on the watcher thread after each
// reconnection.
base::Error Publisher::prepareChannelAndTransport() {
  if (base::Error err = newChannel()) {
    return base::Wrap(err, "tools rabbitmq Publisher prepareChannelAndTransport newChannel failed");
  }
  if (base::Error err = declareAndBind(*ch_.load())) {
    return base::Wrap(err,
                      "tools rabbitmq Publisher prepareChannelAndTransport declareAndBind failed");
  }
  return {};
}

base::Error Publisher::Publish(const base::Context& ctx, const std::string& key, bool mandatory,
                               bool immediate, const Publishing& message) {
  // The caller's message goes out as it is unless the trace headers are to be added to a copy.
  std::optional<Publishing> traced;
  const Publishing* outgoing = &message;
  if (withTraceInjection_) {
    // The copy keeps the caller's headers untouched. It is made once, outside the loop, so every
    // retry sends the same trace headers.
    traced.emplace(message);
    if (!traced->headers) traced->headers.emplace();
    base::trace::Inject(ctx, [&traced](std::string_view name, std::string value) {
      traced->headers->insert_or_assign(std::string(name), std::move(value));
    });
    outgoing = &*traced;
  }
  // Built on the first failure only: most messages go out at the first attempt.
  std::unique_ptr<Backoff> backoff;
  Logger& logger = *loggerCfg_.Logger;
  while (true) {
    // Loaded anew for each attempt, since the watcher may have swapped the channel during the
    // wait. The shared pointer keeps the old one alive for as long as this attempt uses it.
    std::shared_ptr<BrokerChannel> channel = ch_.load();
    base::Error err = channel->Publish(exchangeParams_.Name, key, mandatory, immediate, *outgoing);
    if (!err) {
      // One success by any thread resets the count. Broken needs more than 10, so it turns true at
      // the eleventh failure in a row.
      consecutiveErrors_.store(0);
      const LogParams params{.ExchangeName = exchangeParams_.Name, .Key = key};
      logger.InfolnWithCtx(ctx,
                           loggerCfg_.Formatter
                               ? loggerCfg_.Formatter(params)
                               : fmt::format("tools rabbitmq Publisher Publish: exchange={} key={}",
                                             params.ExchangeName, params.Key));
      return {};
    }
    logger.WarninglnWithCtx(ctx, fmt::format("tools rabbitmq Publisher Publish failed: {}", err));
    consecutiveErrors_.fetch_add(1);
    // Checked only after an attempt, so a publish is still tried once when the watcher has ended.
    if (!retryPublish_ || connClosed_.load()) {
      return base::Wrap(err, "tools rabbitmq Publisher Publish retryPublish failed");
    }
    if (!backoff) {
      backoff = NewBackoff(maxTimeout_, BackoffWithLogger(loggerCfg_.Logger),
                           BackoffWithSleeper(sleeper_));
    }
    if (base::Error wait_err = backoff->BackoffRetry(ctx)) {
      return base::Wrap(wait_err, "tools rabbitmq Publish BackoffRetry failed");
    }
  }
}

base::Error Publisher::Close() {
  // One pending value is enough to stop the watcher; a further offer is lost when the queue is
  // full. This does not wait for the thread, which the destructor joins.
  close_.Offer({});
  if (base::Error err = ch_.load()->Close()) {
    return base::Wrap(err, "rabbitmq Publisher Close Close failed");
  }
  return {};
}

void Publisher::stopWatcher() {
  close_.Offer({});
  // Not joinable when init failed before starting the thread.
  if (watcher_.joinable()) watcher_.join();
}

void Publisher::watchReconnect() {
  Logger& logger = *loggerCfg_.Logger;
  const base::Context ctx = base::Context::Background();
  // Each pass subscribes again, because a notification queue delivers one event at most and a
  // reconnection also drops the close subscribers.
  while (true) {
    // Without capacity: a notification reaches the watcher only while it waits here.
    auto reconnect = conn_->NotifyReconnect(std::make_shared<NotifyQueue>(0));
    auto closed = conn_->NotifyClose(std::make_shared<NotifyQueue>(0));
    // close_ comes first so that a requested stop wins when several queues are ready. The index
    // then tells the cases apart: 0 stop, 1 reconnected, 2 connection closed.
    auto event = Select(ctx, {&close_, reconnect.get(), closed.get()});
    if (!event || event->first == 0) break;
    if (event->first == 1) {
      if (event->second) {
        logger.ErrorfWithCtx(ctx,
                             "tools rabbitmq Publisher watchReconnect NotifyReconnect failed: {}",
                             event->second);
        break;
      }
      // A failed rebuild ends the watcher instead of waiting for the next reconnection, so later
      // publishes get a single attempt.
      if (base::Error err = prepareChannelAndTransport()) {
        logger.ErrorfWithCtx(
            ctx, "tools rabbitmq Publisher watchReconnect prepareChannelAndTransport failed: {}",
            err);
        break;
      }
      logger.InfofWithCtx(ctx, "tools rabbitmq Publisher watchReconnect reconnected successfully");
      continue;
    }
    // A deliberate close carries no error and is not logged.
    if (event->second) {
      logger.ErrorfWithCtx(ctx, "tools rabbitmq Publisher watchReconnect NotifyClose failed: {}",
                           event->second);
    }
    break;
  }
  // Every way out of the loop leads here; without it, a retrying publish would go on until its
  // context ended.
  connClosed_.store(true);
}

}  // namespace zeduve::tools::rabbitmq
