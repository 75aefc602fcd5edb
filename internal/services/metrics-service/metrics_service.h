// The process's own CPU and memory share, for the platform's monitoring.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/types/json.h"

namespace internal::services::metrics_service {

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Desc {
  double Cpu = 0;     // percent of one CPU since the previous measurement
  double Memory = 0;  // resident memory in percent of physical memory
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const Desc*) {
  namespace json = zeduve::tools::types::json;
  return json::Describe("Desc", json::Field("cpu", &Desc::Cpu),
                        json::Field("memory", &Desc::Memory));
}

// The operating system's statistics of one process, read from /proc.
class ProcessInfo {
 public:
  // Fails when the process's statistics cannot be read.
  static base::Result<ProcessInfo> Open(const std::string& proc_dir = "/proc/self");

  // User plus system CPU time so far.
  base::Result<std::chrono::duration<double>> CpuTime() const;
  base::Result<double> MemoryPercent() const;

 private:
  explicit ProcessInfo(std::string proc_dir) : proc_dir_(std::move(proc_dir)) {}
  std::string proc_dir_;
};

class Service {
 public:
  explicit Service(std::shared_ptr<zeduve::tools::Logger> logger);

  // The CPU share since the previous call (0 on the first call after the statistics were
  // opened) and the memory share. Thread-safe: concurrent calls take turns on the starting point.
  base::Result<Desc> DoStats(const base::Context& ctx);

 private:
  std::shared_ptr<zeduve::tools::Logger> logger_;
  base::Mutex mu_;
  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  std::optional<ProcessInfo> selfProcessInfo GUARDED_BY(mu_);
  // The CPU time and the moment of the previous call.
  std::optional<std::pair<std::chrono::duration<double>, std::chrono::steady_clock::time_point>>
      previous_ GUARDED_BY(mu_);
};

// Logs "metrics_service NewService NewProcess failed: ..." and goes on without the statistics when
// they cannot be opened; `DoStats` tries again.
std::unique_ptr<Service> NewService(std::shared_ptr<zeduve::tools::Logger> logger = nullptr);

}  // namespace internal::services::metrics_service
