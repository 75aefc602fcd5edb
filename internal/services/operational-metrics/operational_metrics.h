// The service's own operational metrics, beside the request metrics: YDB operations by kind and
// outcome with their durations, what loads stream and how many run, and the broker output's
// queue of log records. Instruments are process-wide, so that any component can record into them
// without being handed a registry; `Register` exposes them through one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "ydb/driver_pool.h"
#include "zeduve/tools/middleware/metrics/registry.h"

namespace internal::services::operational_metrics {

enum class YdbOperation { kConnect, kQuery, kDescribe, kLoad };

// Times one YDB operation from construction until `Done`, and records it under its kind and
// outcome: "ok", "canceled" when `ctx` has ended (the client went away, the service stops) and
// "error" otherwise. An operation left without `Done` (an exception) counts as an error.
class YdbTimer {
 public:
  YdbTimer(YdbOperation kind, const base::Context& ctx);
  ~YdbTimer();
  YdbTimer(const YdbTimer&) = delete;
  YdbTimer& operator=(const YdbTimer&) = delete;

  // Records the operation once; later calls do nothing.
  void Done(const base::Error& err);

 private:
  YdbOperation kind_;
  base::Context ctx_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

// Counts a load as in progress for as long as it lives.
class LoadInProgress {
 public:
  LoadInProgress();
  ~LoadInProgress();
  LoadInProgress(const LoadInProgress&) = delete;
  LoadInProgress& operator=(const LoadInProgress&) = delete;
};

// Rows and bytes of row text that a load handed to its HTTP stream.
void AddStreamed(uint64_t rows, uint64_t bytes);

struct LogQueueFigures {
  uint64_t dropped = 0;  // since the process started shipping
  uint64_t waiting = 0;
};
// Where the broker output's figures are read at each scrape; none (zeros) until set. Called again
// when the output is replaced.
void SetLogQueueSource(std::function<LogQueueFigures()> source);

// Where the YDB driver pool's figures are read at each scrape; none (zeros) until set.
void SetDriverPoolSource(std::function<ydb::DriverPool::Stats()> source);

// Registers every family through `registerer`; fails when one of the names is taken there.
base::Error Register(zeduve::tools::middleware::metrics::Registerer& registerer);

}  // namespace internal::services::operational_metrics
