/*
 * Checks the /proc readers against made-up folders, where every figure is known, and against the
 * running process, where only relations between figures can be expected. `FakeProcDir` writes the
 * files for the first kind and removes them when the test ends.
 */
#include "base/proc_stat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "base/testing/matchers.h"

namespace base {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

// A /proc/<pid> folder of one stat line and, if given, a status file.
class FakeProcDir {
 public:
  explicit FakeProcDir(const std::string& stat, const std::string& status = "") {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // apart the folders of one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("proc_stat_test." + std::to_string(getpid()) + "." + std::to_string(next_++));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "stat") << stat;
    // Without status text no such file is written, so opening it fails.
    if (!status.empty()) std::ofstream(dir_ / "status") << status;
  }
  ~FakeProcDir() { std::filesystem::remove_all(dir_); }
  std::string path() const { return dir_.string(); }

 private:
  static inline int next_ = 0;
  std::filesystem::path dir_;
};

TEST(ProcStatTest, ReadsTheFiguresAfterAnyCommandName) {
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // The command name may hold spaces and parentheses; only the last ')' ends it.
  FakeProcDir dir(
      "4242 (a (b) c) S 1 4242 4242 0 -1 4194560 2331 0 0 0 150 50 0 0 20 0 3 0 7000 123456789 "
      "321 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n");
  // Reading after the last ')' makes "S" field 3, so 150 and 50 are fields 14 and 15, and 321 is
  // field 24. The huge number after it is field 25, which is not parsed.
  auto stat = ReadProcStat(dir.path());
  ASSERT_THAT(stat, IsOk());
  EXPECT_DOUBLE_EQ(stat->cpu_seconds, 200 / ticks);
  EXPECT_DOUBLE_EQ(stat->start_after_boot, 7000 / ticks);
  EXPECT_EQ(stat->virtual_bytes, 123456789u);
  // The stat line counts resident memory in pages, so the expected bytes depend on the machine's
  // page size, as the times above depend on its tick rate.
  EXPECT_EQ(stat->resident_bytes, 321 * page);
  EXPECT_EQ(stat->threads, 3);
}

TEST(ProcStatTest, ReadsThisProcess) {
  auto self = ReadProcStat();
  ASSERT_THAT(self, IsOk());
  EXPECT_GT(self->resident_bytes, 0u);
  EXPECT_GE(self->virtual_bytes, self->resident_bytes);
  auto by_pid = ReadProcStat(getpid());
  ASSERT_THAT(by_pid, IsOk());
  // The start time is fixed for the life of a process, so both ways of naming it must agree
  // exactly, while CPU time and memory may move between the reads.
  EXPECT_DOUBLE_EQ(by_pid->start_after_boot, self->start_after_boot);
  EXPECT_GE(self->threads, 1);
  auto rss = ReadProcStatusBytes("/proc/self", "VmRSS");
  ASSERT_THAT(rss, IsOk());
  EXPECT_GT(*rss, 0u);
  auto open = CountOpenDescriptors();
  ASSERT_THAT(open, IsOk());
  // The three standard streams are expected to be open.
  EXPECT_GE(*open, 3);
}

TEST(ProcStatTest, StatusLinesByKey) {
  // The tabs and extra spaces check that padding before the number is skipped. "VmBad" has a value
  // that is no number.
  FakeProcDir dir("", "Name:\tx\nVmHWM:\t  2048 kB\nVmRSS:\t1024 kB\nVmBad:\tmany\n");
  const std::string status = dir.path() + "/status";
  struct Case {
    const char* key;
    std::optional<uint64_t> bytes;
    std::string error;
  } cases[] = {
      {"VmRSS", 1024 * 1024, ""},
      {"VmHWM", 2048 * 1024, ""},
      {"VmRS", std::nullopt, "no VmRS in " + status},
      {"VmBad", std::nullopt, "malformed VmBad in " + status},
  };
  for (const auto& c : cases) {
    auto bytes = ReadProcStatusBytes(dir.path(), c.key);
    if (c.bytes) {
      ASSERT_THAT(bytes, IsOk()) << c.key;
      EXPECT_EQ(*bytes, *c.bytes) << c.key;
    } else {
      ASSERT_FALSE(bytes) << c.key;
      EXPECT_THAT(bytes, ErrorText(c.error)) << c.key;
    }
  }
  // The made-up folder has no fd entry, so listing it is an error and not a count of 0.
  EXPECT_FALSE(CountOpenDescriptors(dir.path()));
}

TEST(ProcStatTest, ErrorsNameTheFile) {
  // Each line fails at a different check: no ')' at all, then only 4 fields after the name where
  // 22 are needed, then enough fields but an "x" as utime.
  FakeProcDir no_name("4242 a S 1 2 3\n");
  FakeProcDir short_line("4242 (a) S 1 2 3\n");
  FakeProcDir not_a_number(
      "4242 (a) S 1 4242 4242 0 -1 4194560 2331 0 0 0 x 50 0 0 20 0 3 0 7000 1 1 1\n");
  const std::string missing = no_name.path() + "/none";
  struct Case {
    std::string dir;
    std::string error;
  } cases[] = {
      {missing, "open " + missing + "/stat failed"},
      {no_name.path(), "malformed " + no_name.path() + "/stat"},
      {short_line.path(), "short " + short_line.path() + "/stat"},
      {not_a_number.path(), "malformed " + not_a_number.path() + "/stat"},
  };
  for (const auto& c : cases) {
    auto stat = ReadProcStat(c.dir);
    ASSERT_FALSE(stat) << c.dir;
    EXPECT_THAT(stat, ErrorText(c.error));
  }
}

}  // namespace
}  // namespace base
