// Statistics of the own process from /proc, in the Prometheus client conventions.
#pragma once

#include <memory>

#include "zeduve/tools/middleware/metrics/registry.h"

namespace zeduve::tools::middleware::metrics {

// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_resident_memory_bytes and process_start_time_seconds. Series that cannot be read are
// left out.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace zeduve::tools::middleware::metrics
