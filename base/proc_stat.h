// A process's figures from Linux's /proc/<pid>/stat: CPU time, memory and start time, for the
// process metrics, the metrics service and the benchmarks that measure a server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

struct ProcStat {
  double cpu_seconds = 0;       // user and system CPU time (utime + stime)
  double start_after_boot = 0;  // seconds from system boot to the process's start
  uint64_t virtual_bytes = 0;   // virtual memory size (vsize)
  uint64_t resident_bytes = 0;  // resident set size (rss pages × page size)
};

// Reads `proc_dir`/stat, `proc_dir` being "/proc/self" or "/proc/<pid>". Errors name the file:
// "open /proc/self/stat failed", "malformed ...", "short ...".
Result<ProcStat> ReadProcStat(const std::string& proc_dir = "/proc/self");
Result<ProcStat> ReadProcStat(pid_t pid);

}  // namespace base
