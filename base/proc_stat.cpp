/*
 * Turns the text files and the descriptor folder under /proc/<pid> into numbers. The readers take
 * the folder as a path, so they work on any folder laid out alike, and they report trouble as an
 * error naming the file. `UsableCpus` stands apart: it asks the kernel directly and has no error
 * to return.
 */
#include "base/proc_stat.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace base {

Result<ProcStat> ReadProcStat(const std::string& proc_dir) {
  std::ifstream file(proc_dir + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that cannot be opened and one that is empty both leave `stat` empty, so they share this
  // error.
  if (stat.empty()) return Fail(Errorf("open {}/stat failed", proc_dir));
  // The fields after the command name, which is in parentheses and may itself hold spaces and
  // parentheses: the state (the line's third field) first.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return Fail(Errorf("malformed {}/stat", proc_dir));
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // The last field needed is 24, at index 24 - 3 = 21, hence at least 22 entries.
  if (fields.size() < 22) return Fail(Errorf("short {}/stat", proc_dir));
  // Field n of proc(5) is fields[n - 3].
  uint64_t numbers[6];
  // utime, stime, num_threads, starttime, vsize, rss
  const int kFieldNumbers[] = {14, 15, 20, 22, 23, 24};
  for (size_t i = 0; i < std::size(numbers); ++i) {
    const std::string& text = fields[kFieldNumbers[i] - 3];
    // The number must fill the whole field: for "12x" the returned pointer stops at the x, and for
    // "-1" it does not move, as the target is unsigned.
    if (std::from_chars(text.data(), text.data() + text.size(), numbers[i]).ptr !=
        text.data() + text.size()) {
      return Fail(Errorf("malformed {}/stat", proc_dir));
    }
  }
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcStat out;
  // At 100 ticks a second, 150 user and 50 system ticks give 2 seconds.
  out.cpu_seconds = static_cast<double>(numbers[0] + numbers[1]) / ticks;
  out.threads = static_cast<int>(numbers[2]);
  out.start_after_boot = static_cast<double>(numbers[3]) / ticks;
  out.virtual_bytes = numbers[4];
  out.resident_bytes = numbers[5] * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return out;
}

Result<ProcStat> ReadProcStat(pid_t pid) { return ReadProcStat("/proc/" + std::to_string(pid)); }

Result<uint64_t> ReadProcStatusBytes(const std::string& proc_dir, std::string_view key) {
  std::ifstream status(proc_dir + "/status");
  if (!status) return Fail(Errorf("open {}/status failed", proc_dir));
  for (std::string line; std::getline(status, line);) {
    // The colon must follow the key directly, or "VmRS" would match the "VmRSS:" line; the size
    // check comes first to keep the index within the line.
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    std::istringstream value(line.substr(key.size() + 1));
    uint64_t kib = 0;
    std::string unit;
    if (!(value >> kib >> unit) || unit != "kB") {
      return Fail(Errorf("malformed {} in {}/status", key, proc_dir));
    }
    return kib * 1024;
  }
  return Fail(Errorf("no {} in {}/status", key, proc_dir));
}

Result<int> CountOpenDescriptors(const std::string& proc_dir) {
  std::error_code error;
  int open = 0;
  // The `error` overloads do not throw for a failed listing; it ends the loop and is told apart
  // from a normal end below. For the calling process, the count includes the descriptor that the
  // listing itself holds open.
  for (auto it = std::filesystem::directory_iterator(proc_dir + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++open;
  }
  if (error) return Fail(Errorf("list {}/fd: {}", proc_dir, error.message()));
  return open;
}

int UsableCpus() {
  cpu_set_t set;
  // An affinity call that fails falls back to the number of online CPUs; `max` also covers
  // sysconf's -1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace base
