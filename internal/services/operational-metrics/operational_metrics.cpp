/*
 * Keeps the process-wide instruments and exposes them as metric families. YdbTimer, LoadInProgress
 * and AddStreamed record into one shared Instruments object, with no registry at hand. Register
 * builds collectors whose callbacks read that object when a scrape collects them, so they report
 * the values of that moment. The log queue and the driver pool are read through replaceable
 * sources, which may be set before or after Register because they are looked up at each scrape.
 */
#include "internal/services/operational-metrics/operational_metrics.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "ydb/driver.h"
#include "ydb/driver_pool.h"

namespace internal::services::operational_metrics {
namespace {

namespace m = zeduve::tools::middleware::metrics;

// One family whose series are read at each scrape.
class SeriesCollector final : public m::Collector {
 public:
  // The function is kept as long as the collector and runs at each Collect, so whatever it refers
  // to must live as long too.
  SeriesCollector(std::string name, std::string help, m::MetricType type,
                  std::function<std::vector<m::Metric>()> series)
      : name_(std::move(name)), help_(std::move(help)), type_(type), series_(std::move(series)) {}

  std::vector<std::string> Names() const override { return {name_}; }
  std::vector<m::MetricFamily> Collect() const override {
    return {m::MetricFamily{name_, help_, type_, series_()}};
  }

 private:
  std::string name_;
  std::string help_;
  m::MetricType type_;
  std::function<std::vector<m::Metric>()> series_;
};

// One unlabelled series whose value is read at each scrape.
std::shared_ptr<m::Collector> valueCollector(std::string name, std::string help, m::MetricType type,
                                             std::function<double()> value) {
  // The reading function moves into the collector's own callback, and the metric's labels are left
  // empty, which makes the series unlabelled.
  return std::make_shared<SeriesCollector>(std::move(name), std::move(help), type,
                                           [value = std::move(value)] {
                                             m::Metric metric;
                                             metric.value = value();
                                             return std::vector<m::Metric>{std::move(metric)};
                                           });
}

// Register pairs these names with the pool's eviction counts by position, so the order must follow
// the pool's own. A kind added there needs its name here as well, because a missing entry would
// become a null pointer.
constexpr std::array<const char*, ydb::DriverPool::kEvictionKinds> kEvictionReasons = {
    "size", "idle", "age", "broken", "stop"};

const char* kindName(YdbOperation kind) {
  switch (kind) {
    case YdbOperation::kConnect:
      return "connect";
    case YdbOperation::kQuery:
      return "query";
    case YdbOperation::kDescribe:
      return "describe";
    case YdbOperation::kLoad:
      return "load";
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can warn
  // about an enumerator that the switch leaves out.
  return "unknown";
}

// The counters are atomic, so recording takes no lock. The sources are std::function objects,
// which cannot be read while another thread replaces them, hence the mutex.
struct Instruments {
  // Connections take milliseconds, whole loads up to minutes.
  std::shared_ptr<m::Vec> ydb_duration = std::make_shared<m::Vec>(
      "ydb_operation_duration_seconds",
      "Durations of YDB operations by kind (connect, query, describe, load) and outcome (ok, "
      "error, canceled).",
      m::MetricType::kHistogram, std::vector<std::string>{"kind", "outcome"},
      m::ExponentialBuckets(0.005, 4, 8));
  std::atomic<uint64_t> rows_streamed{0};
  std::atomic<uint64_t> bytes_streamed{0};
  std::atomic<int64_t> loads_in_progress{0};

  base::Mutex source_mu;
  std::function<LogQueueFigures()> log_queue_source GUARDED_BY(source_mu);
  std::function<ydb::DriverPool::Stats()> driver_pool_source GUARDED_BY(source_mu);

  LogQueueFigures log_queue_figures() {
    // The source is copied under the lock and called after the lock is released. A slow source
    // therefore does not hold up a setter, and a source that calls a setter itself does not
    // deadlock.
    std::function<LogQueueFigures()> source;
    {
      base::MutexLock lock(source_mu);
      source = log_queue_source;
    }
    return source ? source() : LogQueueFigures{};
  }
  ydb::DriverPool::Stats driver_pool_stats() {
    std::function<ydb::DriverPool::Stats()> source;
    {
      base::MutexLock lock(source_mu);
      source = driver_pool_source;
    }
    return source ? source() : ydb::DriverPool::Stats{};
  }
};

// The static is built once, on first use, even when several threads arrive together, so callers
// need no set-up step.
Instruments& instruments() {
  static Instruments* value = new Instruments();  // never destroyed: threads record until exit
  return *value;
}

}  // namespace

YdbTimer::YdbTimer(YdbOperation kind, const base::Context& ctx)
    : kind_(kind), ctx_(ctx), start_(std::chrono::steady_clock::now()) {}

// After an explicit Done this call returns at once. An operation abandoned when its context has
// already ended is recorded as canceled, because Done looks at the context before it settles on
// "error".
YdbTimer::~YdbTimer() { Done(base::Error::New("operation abandoned")); }

void YdbTimer::Done(const base::Error& err) {
  // The flag is a plain bool, so a timer must not be finished from two threads at once.
  if (done_) return;
  done_ = true;
  // Success is tested first: an operation that finished without an error is "ok" even if its
  // context has ended meanwhile. With an error, only the state of the context decides between the
  // other two, not the error's text.
  const char* outcome = !err ? "ok" : ctx_.Done() ? "canceled" : "error";
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start_;
  instruments().ydb_duration->Observe({kindName(kind_), outcome}, seconds.count());
}

LoadInProgress::LoadInProgress() { ++instruments().loads_in_progress; }
LoadInProgress::~LoadInProgress() { --instruments().loads_in_progress; }

// These are two separate atomic additions, so a scrape that falls between them can show the rows
// without their bytes.
void AddStreamed(uint64_t rows, uint64_t bytes) {
  instruments().rows_streamed += rows;
  instruments().bytes_streamed += bytes;
}

void SetLogQueueSource(std::function<LogQueueFigures()> source) {
  Instruments& in = instruments();
  base::MutexLock lock(in.source_mu);
  // An empty function is accepted and brings the zeros back. A scrape may still be running its
  // copy of the former source after this returns, so what that source captures must outlive such a
  // call.
  in.log_queue_source = std::move(source);
}

void SetDriverPoolSource(std::function<ydb::DriverPool::Stats()> source) {
  Instruments& in = instruments();
  base::MutexLock lock(in.source_mu);
  in.driver_pool_source = std::move(source);
}

base::Error Register(m::Registerer& registerer) {
  // The collectors keep this reference after Register returns, which relies on the instruments
  // never being destroyed.
  Instruments& in = instruments();
  // Each family that reads a source calls it separately, so the dropped and waiting figures of one
  // scrape come from two readings and may differ by what happened in between. The same holds for
  // the driver pool's figures.
  std::vector<std::shared_ptr<m::Collector>> collectors{
      in.ydb_duration,
      valueCollector("ydb_load_rows_streamed_total",
                     "Rows that loads handed to their HTTP streams.", m::MetricType::kCounter,
                     [&in] { return static_cast<double>(in.rows_streamed.load()); }),
      valueCollector("ydb_load_bytes_streamed_total",
                     "Bytes of row JSON that loads handed to their HTTP streams.",
                     m::MetricType::kCounter,
                     [&in] { return static_cast<double>(in.bytes_streamed.load()); }),
      valueCollector("ydb_loads_in_progress", "Loads whose producer is running.",
                     m::MetricType::kGauge,
                     [&in] { return static_cast<double>(in.loads_in_progress.load()); }),
      valueCollector(
          "ydb_connections_open",
          "YDB connections not yet released (drivers and the sessions and streams opened on them).",
          m::MetricType::kGauge, [] { return static_cast<double>(ydb::OpenConnections()); }),
      valueCollector("log_shipping_dropped_records_total",
                     "Log records dropped because the broker output's queue was full.",
                     m::MetricType::kCounter,
                     [&in] { return static_cast<double>(in.log_queue_figures().dropped); }),
      valueCollector("log_shipping_queued_records",
                     "Log records waiting in the broker output's queue.", m::MetricType::kGauge,
                     [&in] { return static_cast<double>(in.log_queue_figures().waiting); }),
      valueCollector("ydb_driver_pool_size",
                     "YDB drivers kept open between requests, waiting for one with their inputs.",
                     m::MetricType::kGauge,
                     [&in] { return static_cast<double>(in.driver_pool_stats().idle); }),
      valueCollector("ydb_driver_pool_hits_total",
                     "Requests that found a driver of their connection inputs kept open.",
                     m::MetricType::kCounter,
                     [&in] { return static_cast<double>(in.driver_pool_stats().hits); }),
      valueCollector("ydb_driver_pool_misses_total",
                     "Requests that opened a driver (none of their inputs was kept).",
                     m::MetricType::kCounter,
                     [&in] { return static_cast<double>(in.driver_pool_stats().misses); }),
      std::make_shared<SeriesCollector>(
          "ydb_driver_pool_evictions_total",
          "Drivers the pool closed, by reason: size (too many kept), idle (unused too long), age "
          "(open too long), broken (a call failed with a broken connection or refused "
          "credentials), stop (the service stopped).",
          m::MetricType::kCounter,
          [&in] {
            // One reading serves all the reasons, so their counts belong to the same moment.
            const auto evictions = in.driver_pool_stats().evictions;
            std::vector<m::Metric> series;
            for (size_t i = 0; i < evictions.size(); ++i) {
              m::Metric metric;
              // Position i picks the name: a count of 4 at index 1 becomes reason="idle" with
              // value 4. Reasons with a count of zero get a series too.
              metric.labels = {{"reason", kEvictionReasons[i]}};
              metric.value = static_cast<double>(evictions[i]);
              series.push_back(std::move(metric));
            }
            return series;
          }),
  };
  for (auto& collector : collectors) {
    // Stops at the first refusal; the families registered before it are not taken back here.
    if (base::Error err = registerer.Register(std::move(collector))) return err;
  }
  return {};
}

}  // namespace internal::services::operational_metrics
