/*
 * Keeps a broker connection available by replacing it when it breaks. A watcher thread waits for
 * the close reason of the connection in live_, redials through the factory with backoff, stores
 * the result in live_ and tells the subscribers. Other methods forward to whatever live_ holds at
 * that moment. The reconnecting_ flag decides whether Close or a reconnect may act, and closed_
 * tells the watcher that the end was asked for.
 */
#include "zeduve/tools/rabbitmq/connection.h"

#include <charconv>
#include <exception>

namespace zeduve::tools::rabbitmq {

namespace {
constexpr std::chrono::seconds kReconnectMaxWait{15};
}

// Does not start the watcher. Options write loggerCfg_ and sleeper_ without a lock and the watcher
// reads them the same way, so they have to be applied before start().
Connection::Connection(std::shared_ptr<BrokerConnection> connection, ConnectionFactory factory)
    : live_(std::move(connection)),
      connectionFactory_(std::move(factory)),
      loggerCfg_{FallbackLogger(), {}} {
  std::tie(watch_ctx_, stop_watch_) = base::WithCancel(base::Context::Background());
}

Connection::~Connection() {
  // Cancel first, then join: the watcher may be waiting for a close reason on this context, and
  // joining before cancelling could block forever. The joinable check covers an object that was
  // never started.
  stop_watch_();
  if (watcher_.joinable()) watcher_.join();
}

void Connection::start() {
  watcher_ = std::thread([this] { watchReconnect(); });
}

ConnectionOption ConnectionWithLogger(std::shared_ptr<Logger> logger, LogFormatter formatter) {
  return [logger = std::move(logger), formatter = std::move(formatter)](Connection& conn) {
    // A null logger is replaced, because Close calls through the pointer without checking it.
    conn.loggerCfg_ = {logger ? logger : std::make_shared<NopLogger>(), formatter};
  };
}

ConnectionOption ConnectionWithBackoffSleeper(BackoffSleeper sleeper) {
  return [sleeper = std::move(sleeper)](Connection& conn) { conn.sleeper_ = sleeper; };
}

// Registers for one event: broadcast empties both lists, so a subscriber that wants to follow
// later events has to register again.
std::shared_ptr<NotifyQueue> Connection::NotifyClose(std::shared_ptr<NotifyQueue> queue) {
  base::MutexLock lock(mu_);
  notifyClose_.push_back(queue);
  return queue;
}

std::shared_ptr<NotifyQueue> Connection::NotifyReconnect(std::shared_ptr<NotifyQueue> queue) {
  base::MutexLock lock(mu_);
  notifyReconnect_.push_back(queue);
  return queue;
}

void Connection::Close(const base::Context& ctx) {
  bool expected = false;
  // Shares the flag with attemptReconnect, so one cannot close live_ while the other replaces it.
  // Close never gives the flag back, which makes a second Close return here and keeps a later
  // reconnect from dialling.
  if (!reconnecting_.compare_exchange_strong(expected, true)) return;
  // Set before the broker connection closes, so the watcher woken by that close already sees it as
  // requested.
  closed_.store(true);
  try {
    if (base::Error err = live_.load()->Close()) {
      loggerCfg_.Logger->ErrorfWithCtx(ctx, "tools rabbitmq Connection Close Close failed: {}",
                                       err);
    }
  } catch (const std::exception& e) {
    loggerCfg_.Logger->ErrorfWithCtx(ctx, "tools rabbitmq Connection Close recover: {}", e.what());
  }
}

base::Result<std::shared_ptr<BrokerChannel>> Connection::Channel() {
  // Channels belong to the broker connection that opened them; after a reconnect the old ones do
  // not move over, and callers must open new ones here.
  return live_.load()->Channel();
}

bool Connection::IsClosed() const { return live_.load()->IsClosed(); }

std::string Connection::LocalAddr() const { return live_.load()->LocalAddr(); }

void Connection::NotifyBlocked(std::function<void(bool, const std::string&)> listener) {
  live_.load()->NotifyBlocked(std::move(listener));
}

void Connection::watchReconnect() {
  const auto& logger = loggerCfg_.Logger;
  while (true) {
    LogAsyncf(logger, Level::kInfo, "tools rabbitmq Connection watchReconnect start");
    auto report = live_.load()->NotifyClose(std::make_shared<NotifyQueue>(1));
    // Three outcomes: nullopt when the watch context ends, an empty error for a clean close, and a
    // filled one for a broken connection, the only case that leads to a reconnect.
    std::optional<base::Error> reason = report->Receive(watch_ctx_);
    if (!reason) return;  // the connection object is being destroyed
    // A broker connection that failed while `Close` was running ends the same way as a clean
    // close: the service asked for it.
    if (!*reason || closed_.load()) {
      broadcast(/*close_event=*/true, {});
      return;
    }
    LogAsyncf(logger, Level::kWarning,
              "tools rabbitmq Connection watchReconnect NotifyClose failed: {}", *reason);
    if (base::Error err = attemptReconnect(watch_ctx_)) {
      LogAsyncf(logger, Level::kError, "tools rabbitmq Connection attemptReconnect failed: {}",
                err);
      broadcast(/*close_event=*/false, err);
      return;
    }
    // attemptReconnect also returns no error when Close already holds the flag, without having
    // dialled; closed_ tells that apart from a real reconnect.
    if (closed_.load()) {
      broadcast(/*close_event=*/true, {});
      return;
    }
    LogAsyncf(logger, Level::kInfo,
              "tools rabbitmq Connection attemptReconnect reconnected successfully");
    // Sent after live_ was replaced, so a subscriber that reacts by calling Channel() reaches the
    // new connection. The next round then watches that one.
    broadcast(/*close_event=*/false, {});
  }
}

// Waits on the backoff before each dial, the first included. A failed dial is logged and tried
// again; only an error from the backoff ends the loop.
base::Error Connection::attemptReconnect(const base::Context& ctx) {
  auto backoff = NewBackoff(kReconnectMaxWait, BackoffWithLogger(loggerCfg_.Logger),
                            BackoffWithSleeper(sleeper_));
  bool expected = false;
  if (!reconnecting_.compare_exchange_strong(expected, true)) return {};
  while (true) {
    if (base::Error err = backoff->BackoffRetry(ctx)) {
      return base::Wrap(err, "tools rabbitmq Connection attemptReconnect BackoffRetry failed");
    }
    auto connection = connectionFactory_();
    if (connection) {
      // Store before releasing the flag: in the other order Close could slip in, close the old
      // connection and leave the new one to go live.
      live_.store(*connection);
      reconnecting_.store(false);
      return {};
    }
    LogAsyncf(loggerCfg_.Logger, Level::kInfo,
              "tools rabbitmq Connection attemptReconnect connectionFactory failed: {}",
              connection.error());
  }
}

void Connection::broadcast(bool close_event, const base::Error& err) {
  base::MutexLock lock(mu_);
  std::vector<std::shared_ptr<NotifyQueue>> taken =
      close_event ? std::move(notifyClose_) : std::move(notifyReconnect_);
  notifyClose_.clear();
  notifyReconnect_.clear();
  if (close_event) {
    LogAsyncf(loggerCfg_.Logger, Level::kInfo, "tools rabbitmq Connection broadcastClose");
  } else {
    LogAsyncf(loggerCfg_.Logger, Level::kInfo, "tools rabbitmq Connection broadcastReconnect");
  }
  for (auto& queue : taken) {
    // An empty err means a clean close or a successful reconnect, a filled one that reconnecting
    // was given up. The offer must precede Close, so the queue still accepts it.
    queue->Offer(err);
    queue->Close();
  }
}

base::Result<DialConfig> DialConfigFromSettings(const std::string& user,
                                                const std::string& password,
                                                const std::string& host, const std::string& port,
                                                const std::string& vhost) {
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number from 1 to 65535. "5672" passes; "5672x" stops before the end,
  // "" and "-1" do not parse, and "0" and "70000" are out of range. An empty vhost is accepted, as
  // Dial turns it into "/".
  if (ec != std::errc() || end != port.data() + port.size() || number == 0 || number > 65535) {
    return base::Fail(base::Errorf("invalid broker port \"{}\"", port));
  }
  DialConfig config;
  config.Host = host;
  config.port = static_cast<uint16_t>(number);
  config.user = user;
  config.Password = password;
  config.vhost = vhost;
  return config;
}

}  // namespace zeduve::tools::rabbitmq
