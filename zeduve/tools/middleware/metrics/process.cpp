#include "zeduve/tools/middleware/metrics/process.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream stat_file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold spaces.
    if (const size_t close = stat.rfind(')'); close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::vector<std::string> fields;
      for (std::string field; rest >> field;) fields.push_back(field);
      // fields[0] is the state (third field of the line): utime is field 14, so index 11.
      if (fields.size() > 21) {
        const double utime = std::stod(fields[11]), stime = std::stod(fields[12]);
        families.push_back(gauge("process_cpu_seconds_total",
                                 "Total user and system CPU time spent in seconds.",
                                 (utime + stime) / ticks, MetricType::kCounter));
        families.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                                 std::stod(fields[20])));
        families.push_back(
            gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
                  std::stod(fields[21]) * static_cast<double>(sysconf(_SC_PAGESIZE))));
        if (double boot = bootTime(); boot > 0) {
          families.push_back(gauge("process_start_time_seconds",
                                   "Start time of the process since unix epoch in seconds.",
                                   boot + std::stod(fields[19]) / ticks));
        }
      }
    }
    std::error_code ec;
    double open = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      ++open;
    }
    if (!ec)
      families.push_back(gauge("process_open_fds", "Number of open file descriptors.", open));
    std::ifstream limits("/proc/self/limits");
    for (std::string line; std::getline(limits, line);) {
      if (!line.starts_with("Max open files")) continue;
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
