/*
 * Reads CPU time, memory, start time and descriptor figures of the running process afresh on each
 * collection and turns each into a family with a single unlabelled series. Nothing is cached
 * between collections, and a source that cannot be read costs just its own families.
 */
#include "zeduve/tools/middleware/metrics/process.h"

#include <fstream>
#include <sstream>

#include "base/proc_stat.h"

namespace zeduve::tools::middleware::metrics {
namespace {

MetricFamily gauge(std::string name, std::string help, double value,
                   MetricType type = MetricType::kGauge) {
  MetricFamily family{std::move(name), std::move(help), type, {}};
  Metric metric;
  metric.value = value;
  family.metrics.push_back(std::move(metric));
  return family;
}

class ProcessCollector final : public Collector {
 public:
  // Lists all six names even though `Collect` may leave some out, so a registry reserves them
  // whatever is readable at registration.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds"};
  }

  std::vector<MetricFamily> Collect() const override {
    std::vector<MetricFamily> families;
    if (auto stat = base::ReadProcStat()) {
      families.push_back(gauge("process_cpu_seconds_total",
                               "Total user and system CPU time spent in seconds.",
                               stat->cpu_seconds, MetricType::kCounter));
      families.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                               static_cast<double>(stat->virtual_bytes)));
      families.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                               static_cast<double>(stat->resident_bytes)));
      // The start time is known relative to boot, so it needs the boot time to become an epoch
      // time: boot 1000 and start 25.5 give 1025.5. A boot time of 0 means it was not found, and
      // the family is dropped rather than reported wrongly.
      if (double boot = bootTime(); boot > 0) {
        families.push_back(gauge("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds.",
                                 boot + stat->start_after_boot));
      }
    }
    if (auto open = base::CountOpenDescriptors()) {
      families.push_back(gauge("process_open_fds", "Number of open file descriptors.", *open));
    }
    std::ifstream limits("/proc/self/limits");
    for (std::string line; std::getline(limits, line);) {
      if (!line.starts_with("Max open files")) continue;
      // What follows the prefix is the soft limit, then the hard one, padded with blanks; `>>`
      // skips the padding and takes the soft limit. "unlimited" has no number to report.
      std::istringstream values(line.substr(std::string_view("Max open files").size()));
      std::string soft;
      if (values >> soft && soft != "unlimited") {
        families.push_back(
            gauge("process_max_fds", "Maximum number of open file descriptors.", std::stod(soft)));
      }
    }
    return families;
  }

 private:
  static double bootTime() {
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
      if (line.starts_with("btime ")) return std::stod(line.substr(6));
    }
    return 0;
  }
};

}  // namespace

std::shared_ptr<Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

}  // namespace zeduve::tools::middleware::metrics
