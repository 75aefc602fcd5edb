/*
 * Moves log lines to RabbitMQ without making the logging thread wait for it. `Write` puts a line
 * into a bounded queue under `mu_`, and one shipper thread takes lines off in order and publishes
 * them with the mutex released. `in_flight_` covers the line that has left the queue while its
 * publishing is not finished, so `Flush` and `WriteHeldLines` wait for an empty queue and for no
 * line in flight. `InstallShipping` creates the publisher and the hook first and only then makes
 * the hook one of the logger's outputs.
 */
#include "zeduve/tools/logging/hooks/rabbitmq_hook.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "zeduve/tools/fd_write.h"
#include "zeduve/tools/logging/system-logger/rotating_file.h"
#include "zeduve/tools/version.h"

namespace zeduve::tools::logging::hooks {
namespace {

// The flag's key; its type is private to this file, so nothing else can set or read it.
struct LogsContextKey {};
inline const base::ContextKey<LogsContextKey> kLogsDisabled("log.context.logs.disable");

// Applies to reports made from `Write`; the shipper's own reports do not wait for it.
constexpr std::chrono::seconds kReportInterval{1};

// Steady time, so setting the system clock cannot stretch or cut the report interval. Only
// differences between two values mean anything.
int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

base::Context WithShippingDisabled(const base::Context& ctx) {
  return base::WithValue(ctx, kLogsDisabled, LogsContextKey{});
}

// Only the presence of the value counts; its type is empty.
bool ShippingDisabled(const base::Context& ctx) { return ctx.Value(kLogsDisabled) != nullptr; }

std::string RoutingKey(std::string_view service_name) {
  return fmt::format("logstash.{}.system", service_name);
}

RabbitmqHook::RabbitmqHook(std::unique_ptr<remote::logs_producer::LogsPublisher> logs_publisher,
                           std::string key, size_t queue_size, std::weak_ptr<Logger> reporter)
    : logsPublisher_(std::move(logs_publisher)),
      key_(std::move(key)),
      capacity_(queue_size == 0 ? kDefaultLogQueueSize : queue_size),
      reporter_(std::move(reporter)) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Must be set before the thread starts, since `ship` reads `ship_ctx_` without a lock.
  ship_ctx_ = WithShippingDisabled(ctx);
  stop_shipping_ = cancel;
  shipper_ = std::thread([this] { ship(); });
}

RabbitmqHook::~RabbitmqHook() {
  {
    // Set under `mu_`, so the shipper cannot test its wait condition, miss the change and then
    // sleep through the notification.
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.NotifyAll();
  // Ends a `Publish` that is still retrying; otherwise `join` could last as long as the broker is
  // away.
  stop_shipping_();
  shipper_.join();
}

std::vector<Level> RabbitmqHook::Levels() {
  return {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning,
          Level::kInfo,  Level::kDebug, Level::kTrace};
}

base::Error RabbitmqHook::Write(const system_logger::Record& record, std::string_view line) {
  if (ShippingDisabled(record.context)) return {};
  bool dropped = false;
  {
    base::MutexLock lock(mu_);
    if (stopping_) return {};
    // The line in flight is not counted, so a capacity of 5 allows six unshipped lines in all.
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      dropped = true;
    }
    queue_.emplace_back(line);
  }
  wake_.NotifyOne();
  if (dropped) {
    dropped_total_.fetch_add(1);
    dropped_unreported_.fetch_add(1);
    // Runs after `mu_` is released, because the report goes through the logger and can come back
    // into `Write`. There the flag on its context ends the call before the lock, so a report is
    // not queued itself.
    reportDropped(/*rate_limited=*/true);
  }
  return {};
}

void RabbitmqHook::reportDropped(bool rate_limited) {
  if (dropped_unreported_.load() == 0) return;
  const int64_t now = nowNanos();
  if (rate_limited) {
    int64_t last = last_report_ns_.load();
    const int64_t interval = std::chrono::nanoseconds(kReportInterval).count();
    // Drops inside the interval stay counted. After a report at 0 s, drops at 0.2, 0.5 and 0.9 s
    // return here, and one at 1.1 s reports 4, unless the shipper reported in between.
    if (last != 0 && now - last < interval) return;
    if (!last_report_ns_.compare_exchange_strong(last, now)) return;  // another thread reports
  } else {
    last_report_ns_.store(now);
  }
  // Reads and clears in one step, so two threads cannot report the same drops.
  const uint64_t count = dropped_unreported_.exchange(0);
  if (count == 0) return;
  if (auto reporter = reporter_.lock()) {
    reporter->WarningfWithCtx(
        WithShippingDisabled(base::Context::Background()),
        "logs RabbitmqHook: dropped {} log records: the shipping queue was full", count);
  }
}

void RabbitmqHook::ship() {
  base::MutexLock lock(mu_);
  while (true) {
    wake_.Wait(mu_, [this]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    std::string line = std::move(queue_.front());
    queue_.pop_front();
    // Set in the same locked section as the pop, so a waiter cannot see an empty queue while this
    // line is still unpublished.
    in_flight_ = true;
    lock.Unlock();
    // No properties: the body alone is the record.
    rabbitmq::Publishing message;
    message.body = std::move(line);
    base::Error err = logsPublisher_->Publish(ship_ctx_, key_, false, false, message);
    if (err && !ship_ctx_.Done()) {
      (void)WriteAll(STDERR_FILENO,
                     fmt::format("{}\n", base::Wrap(err, "logs RabbitmqHook Fire Publish failed")));
    }
    // Reports what the interval held back; otherwise the last drops of a burst would stay
    // unreported until another drop came.
    reportDropped(/*rate_limited=*/false);
    lock.Lock();
    in_flight_ = false;
    idle_.NotifyAll();
  }
  in_flight_ = false;
  idle_.NotifyAll();
}

size_t RabbitmqHook::Waiting() const {
  base::MutexLock lock(mu_);
  return queue_.size() + (in_flight_ ? 1 : 0);
}

bool RabbitmqHook::Flush(const base::Context& ctx) {
  // Declared before the lock and so destroyed after it: the callback takes `mu_` itself.
  base::DoneCallback wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    idle_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  idle_.Wait(mu_, [&]() REQUIRES(mu_) {
    return (queue_.empty() && !in_flight_) || stopping_ || ctx.Done();
  });
  // Tested again because the wait also ends on a stop or on the end of `ctx`, with lines possibly
  // left.
  return queue_.empty() && !in_flight_;
}

void RabbitmqHook::WriteHeldLines() {
  // No context here: this also runs from the exit handlers, when static objects that contexts use
  // may be gone already.
  base::MutexLock lock(mu_);
  if (exit_drain_timed_out_) return;
  exit_drain_timed_out_ = !idle_.WaitFor(mu_, kExitDrainLimit, [this]() REQUIRES(mu_) {
    return (queue_.empty() && !in_flight_) || stopping_;
  });
}

base::Result<std::shared_ptr<RabbitmqHook>> InstallShipping(
    std::string_view path, std::string_view service_name, uint32_t level,
    std::shared_ptr<rabbitmq::Connection> connection, uint64_t instance_id,
    const ShippingOptions& options, const std::shared_ptr<system_logger::SystemLogger>& logger) {
  // The only step whose failure is returned comes before the file output is made and the logger is
  // touched.
  auto publisher =
      remote::logs_producer::NewLogsPublisher(std::move(connection), options.publisher_options);
  if (!publisher) return base::Fail(publisher.error());
  auto hook = std::make_shared<RabbitmqHook>(std::move(*publisher), RoutingKey(service_name),
                                             options.queue_size, logger);
  auto file = std::make_shared<system_logger::FileOutput>(
      system_logger::RotatingFileOptions{.path = std::string(path)});
  logger->SetEntry(system_logger::NewSystemLogger(
      service_name, instance_id, VersionOrDefault(), level,
      {std::move(file), std::make_shared<system_logger::StdoutOutput>(), hook}, *logger));
  return hook;
}

void InitializeSystemLogger(std::string_view path, std::string_view service_name, uint32_t level,
                            std::shared_ptr<rabbitmq::Connection> connection, uint64_t instance_id,
                            size_t queue_size) {
  auto logger = system_logger::GetSystemLogger();
  auto hook = InstallShipping(path, service_name, level, std::move(connection), instance_id,
                              {.queue_size = queue_size}, logger);
  if (!hook) logger->Fatalf("Fail to initialize logPublisher, error: {}", hook.error());
}

}  // namespace zeduve::tools::logging::hooks
