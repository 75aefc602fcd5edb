#include "base/proc_stat.h"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace base {

Result<ProcStat> ReadProcStat(const std::string& proc_dir) {
  std::ifstream file(proc_dir + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (stat.empty()) return Fail(Errorf("open {}/stat failed", proc_dir));
  // The fields after the command name, which is in parentheses and may itself hold spaces and
  // parentheses: the state (the line's third field) first.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return Fail(Errorf("malformed {}/stat", proc_dir));
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  if (fields.size() < 22) return Fail(Errorf("short {}/stat", proc_dir));
  // Field n of proc(5) is fields[n - 3].
  uint64_t numbers[5];
  const int kFieldNumbers[] = {14, 15, 22, 23, 24};  // utime, stime, starttime, vsize, rss
  for (size_t i = 0; i < std::size(numbers); ++i) {
    const std::string& text = fields[kFieldNumbers[i] - 3];
    if (std::from_chars(text.data(), text.data() + text.size(), numbers[i]).ptr !=
        text.data() + text.size()) {
      return Fail(Errorf("malformed {}/stat", proc_dir));
    }
  }
  const auto ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcStat out;
  out.cpu_seconds = static_cast<double>(numbers[0] + numbers[1]) / ticks;
  out.start_after_boot = static_cast<double>(numbers[2]) / ticks;
  out.virtual_bytes = numbers[3];
  out.resident_bytes = numbers[4] * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return out;
}

Result<ProcStat> ReadProcStat(pid_t pid) { return ReadProcStat("/proc/" + std::to_string(pid)); }

}  // namespace base
