/*
 * Measures the CPU and memory share of the running process from its /proc statistics. The
 * constructor opens the statistics and, if that fails, leaves them unset so that DoStats opens
 * them on a later call. CPU time is a running total, so DoStats gets a share by comparing it with
 * an earlier reading, kept under the mutex. A figure that cannot be read is logged and stays 0,
 * while failing to open the statistics fails the whole call.
 */
#include "internal/services/metrics-service/metrics_service.h"

#include <fstream>

#include "base/proc_stat.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace internal::services::metrics_service {

base::Result<ProcessInfo> ProcessInfo::Open(const std::string& proc_dir) {
  // The reading itself is dropped: it only proves that the directory can be read, as each later
  // figure reads it afresh.
  if (auto stat = base::ReadProcStat(proc_dir); !stat) return base::Fail(stat.error());
  return ProcessInfo(proc_dir);
}

base::Result<std::chrono::duration<double>> ProcessInfo::CpuTime() const {
  auto stat = base::ReadProcStat(proc_dir_);
  if (!stat) return base::Fail(stat.error());
  return std::chrono::duration<double>(stat->cpu_seconds);
}

base::Result<double> ProcessInfo::MemoryPercent() const {
  auto stat = base::ReadProcStat(proc_dir_);
  if (!stat) return base::Fail(stat.error());
  const auto rss = static_cast<double>(stat->resident_bytes);
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (!line.starts_with("MemTotal:")) continue;
    // "MemTotal:" takes 9 characters; stod skips the blanks after it and stops at the unit. The
    // file counts in units of 1024 bytes, so 16384 becomes 16777216.
    const double total = std::stod(line.substr(9)) * 1024;
    if (total > 0) return rss / total * 100;
  }
  return base::Fail(base::Error::New("MemTotal not found in /proc/meminfo"));
}

Service::Service(std::shared_ptr<zeduve::tools::Logger> logger) : logger_(std::move(logger)) {
  auto info = ProcessInfo::Open();
  if (!info) {
    logger_->ErrorfWithCtx(base::Context::Background(),
                           "metrics_service NewService NewProcess failed: {}", info.error());
    return;
  }
  selfProcessInfo.emplace(std::move(*info));
}

base::Result<Desc> Service::DoStats(const base::Context& ctx) {
  base::MutexLock lock(mu_);
  if (!selfProcessInfo) {
    auto info = ProcessInfo::Open();
    if (!info)
      return base::Fail(
          base::Wrap(info.error(), "metrics_service Service DoStats NewProcess failed"));
    selfProcessInfo.emplace(std::move(*info));
    previous_.reset();
  }
  Desc desc;
  auto cpu = selfProcessInfo->CpuTime();
  const auto now = std::chrono::steady_clock::now();
  if (!cpu) {
    logger_->ErrorfWithCtx(
        ctx, "metrics_service Service DoStats selfProcessInfo.Percent failed: {}", cpu.error());
  } else {
    if (previous_) {
      const double wall = std::chrono::duration<double>(now - previous_->second).count();
      // 1.5 s more CPU time over 1 s of wall time gives 150, since several threads can be busy at
      // once.
      if (wall > 0) desc.Cpu = (*cpu - previous_->first).count() / wall * 100;
    }
    // Kept only after a successful reading, so the share that follows a failed one covers the time
    // since the last good reading.
    previous_.emplace(*cpu, now);
  }
  auto memory = selfProcessInfo->MemoryPercent();
  if (!memory) {
    logger_->ErrorfWithCtx(
        ctx, "metrics_service Service DoStats selfProcessInfo.MemoryPercent failed: {}",
        memory.error());
  } else {
    desc.Memory = *memory;
  }
  return desc;
}

std::unique_ptr<Service> NewService(std::shared_ptr<zeduve::tools::Logger> logger) {
  if (!logger) logger = zeduve::tools::logging::system_logger::GetSystemLogger();
  return std::make_unique<Service>(std::move(logger));
}

}  // namespace internal::services::metrics_service
