// The system logger's broker output: ships every log record to the RabbitMQ exchange "logstash"
// under the routing key "logstash.<service>.system", one message per record whose body is the
// record's line as the log file has it.
//
// Logging never waits for the broker. `Write` only puts the line into a bounded queue, in order;
// one shipping thread publishes the queue's lines through the log publisher, which retries with
// its backoff until the connection and the channel are back. When the queue is full, the oldest
// line is dropped; the number of dropped records is reported (at most once a second, and once
// shipping resumes) to the log file and standard output, never to the broker.
//
// Records whose context carries the shipping-suppression flag are not shipped; everything the
// shipping does runs with that flag, so records about shipping never travel to the broker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "zeduve/tools/remote/logs-producer/logs_publisher.h"

namespace zeduve::tools::logging::hooks {

// The default number of records waiting to be shipped (rabbit_mq.log_queue_size).
inline constexpr size_t kDefaultLogQueueSize = 10'000;

// A context whose records are written to the file and standard output but not shipped.
base::Context WithShippingDisabled(const base::Context& ctx);
bool ShippingDisabled(const base::Context& ctx);

// "logstash.<service_name>.system".
std::string RoutingKey(std::string_view service_name);

class RabbitmqHook final : public system_logger::Output {
 public:
  // `queue_size` 0 means the default. `reporter` receives the reports of dropped records; it is
  // held weakly, since it is usually the logger this output belongs to.
  RabbitmqHook(std::unique_ptr<remote::logs_producer::LogsPublisher> logs_publisher,
               std::string key, size_t queue_size, std::weak_ptr<Logger> reporter);
  // Stops shipping; lines still queued are not shipped.
  ~RabbitmqHook() override;
  RabbitmqHook(const RabbitmqHook&) = delete;
  RabbitmqHook& operator=(const RabbitmqHook&) = delete;

  // The levels this output takes: all seven.
  static std::vector<Level> Levels();
  // Queues `line` for shipping unless the record's context suppresses it. Never blocks on the
  // broker and never fails.
  base::Error Write(const system_logger::Record& record, std::string_view line) override;

  // Waits until every queued line has been handed to the broker (or given up), or `ctx` ends;
  // true when the queue drained.
  bool Flush(const base::Context& ctx);
  // The process is about to end: ships what is queued, for at most `kExitDrainLimit`, so that the
  // last records (the termination's, a fatal one) reach log collection if the broker is there.
  // Once a drain has run out of time, later ones (the exit handlers') return at once: the broker
  // is not there, and the exit must not wait for it twice.
  void WriteHeldLines() override;
  static constexpr std::chrono::seconds kExitDrainLimit{2};
  // Records dropped because the queue was full, since creation.
  uint64_t Dropped() const { return dropped_total_.load(); }
  // Records waiting in the queue, the one being published included.
  size_t Waiting() const;

 private:
  void ship();
  // Reports the dropped records not reported yet; with `rate_limited`, at most once a second.
  void reportDropped(bool rate_limited);

  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  std::unique_ptr<remote::logs_producer::LogsPublisher> logsPublisher_;
  const std::string key_;
  const size_t capacity_;
  const std::weak_ptr<Logger> reporter_;

  mutable base::Mutex mu_;
  base::CondVar wake_;  // a line was queued, or the hook stops
  base::CondVar idle_;  // the shipper finished a line
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool in_flight_ GUARDED_BY(mu_) = false;  // the shipper publishes a line taken off the queue
  bool stopping_ GUARDED_BY(mu_) = false;
  bool exit_drain_timed_out_ GUARDED_BY(mu_) = false;

  std::atomic<uint64_t> dropped_total_{0};
  std::atomic<uint64_t> dropped_unreported_{0};
  std::atomic<int64_t> last_report_ns_{0};

  base::Context ship_ctx_;
  base::Canceler stop_shipping_;
  std::thread shipper_;
};

struct ShippingOptions {
  // Records waiting to be shipped; 0 means kDefaultLogQueueSize.
  size_t queue_size = kDefaultLogQueueSize;
  // Applied to the log publisher after its own options (tests shorten its backoff).
  std::vector<rabbitmq::PublisherOption> publisher_options;
};

// Replaces the outputs of `logger` by a new rotating file on `path`, standard output and the
// broker output on `connection`, and sets its entry's base fields with `instance_id`. Fails when
// the log publisher cannot be created (its exchange cannot be declared); the logger is then left
// as it was.
base::Result<std::shared_ptr<RabbitmqHook>> InstallShipping(
    std::string_view path, std::string_view service_name, uint32_t level,
    std::shared_ptr<rabbitmq::Connection> connection, uint64_t instance_id,
    const ShippingOptions& options = {},
    const std::shared_ptr<system_logger::SystemLogger>& logger = system_logger::GetSystemLogger());

// `InstallShipping` on the process's system logger; a failure ends the process with
// "Fail to initialize logPublisher, error: <cause>".
void InitializeSystemLogger(std::string_view path, std::string_view service_name, uint32_t level,
                            std::shared_ptr<rabbitmq::Connection> connection, uint64_t instance_id,
                            size_t queue_size = kDefaultLogQueueSize);

}  // namespace zeduve::tools::logging::hooks
