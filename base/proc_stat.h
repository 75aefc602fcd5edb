// A process's figures from Linux's /proc/<pid>: CPU time, memory, threads, start time and open
// descriptors, for the process metrics, the metrics service, the benchmarks that measure a server
// and the tests that check what a service leaves behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct ProcStat {
  double cpu_seconds = 0;       // user and system CPU time (utime + stime)
  double start_after_boot = 0;  // seconds from system boot to the process's start
  uint64_t virtual_bytes = 0;   // virtual memory size (vsize)
  uint64_t resident_bytes = 0;  // resident set size (rss pages × page size)
  int threads = 0;              // num_threads
};

// Reads `proc_dir`/stat, `proc_dir` being "/proc/self" or "/proc/<pid>". Errors name the file:
// "open /proc/self/stat failed", "malformed ...", "short ...".
Result<ProcStat> ReadProcStat(const std::string& proc_dir = "/proc/self");
Result<ProcStat> ReadProcStat(pid_t pid);

// A "<key>: <n> kB" line of `proc_dir`/status ("VmRSS", "VmHWM"), in bytes.
Result<uint64_t> ReadProcStatusBytes(const std::string& proc_dir, std::string_view key);

// The entries of `proc_dir`/fd.
Result<int> CountOpenDescriptors(const std::string& proc_dir = "/proc/self");

// The CPUs this process may run on (its affinity mask, which containers and taskset narrow),
// at least 1.
int UsableCpus();

}  // namespace base
