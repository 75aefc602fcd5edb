#include "internal/services/metrics-service/metrics_service.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace internal::services::metrics_service {
namespace {

// The fields of /proc/<pid>/stat after the command name (the third field first).
base::Result<std::vector<std::string>> statFields(const std::string& proc_dir) {
  std::ifstream file(proc_dir + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (!file.good() && stat.empty())
    return base::Fail(base::Errorf("open {}/stat failed", proc_dir));
  if (close == std::string::npos) return base::Fail(base::Errorf("malformed {}/stat", proc_dir));
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 22) return base::Fail(base::Errorf("short {}/stat", proc_dir));
  return fields;
}

}  // namespace

base::Result<ProcessInfo> ProcessInfo::Open(const std::string& proc_dir) {
  if (auto fields = statFields(proc_dir); !fields) return base::Fail(fields.error());
  return ProcessInfo(proc_dir);
}

base::Result<std::chrono::duration<double>> ProcessInfo::CpuTime() const {
  auto fields = statFields(proc_dir_);
  if (!fields) return base::Fail(fields.error());
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return std::chrono::duration<double>((std::stod((*fields)[11]) + std::stod((*fields)[12])) /
                                       ticks);
}

base::Result<double> ProcessInfo::MemoryPercent() const {
  auto fields = statFields(proc_dir_);
  if (!fields) return base::Fail(fields.error());
  const double rss = std::stod((*fields)[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  std::ifstream meminfo("/proc/meminfo");
  for (std::string line; std::getline(meminfo, line);) {
    if (!line.starts_with("MemTotal:")) continue;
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
  std::lock_guard lock(mu_);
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
      if (wall > 0) desc.Cpu = (*cpu - previous_->first).count() / wall * 100;
    }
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

std::shared_ptr<Service> NewService(std::shared_ptr<zeduve::tools::Logger> logger) {
  if (!logger) logger = zeduve::tools::logging::system_logger::GetSystemLogger();
  return std::make_shared<Service>(std::move(logger));
}

}  // namespace internal::services::metrics_service
