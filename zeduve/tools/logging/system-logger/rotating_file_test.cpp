/*
 * Runs the rotating log file against a real folder and checks the names, contents and permissions
 * left behind, as well as the errors that writes return. The fixture names a temporary folder
 * after the process and the test, so that parallel runs stay apart. Tests that look at backups
 * first call `WaitIdle` or let the destructor finish, because compression and deletion happen on
 * another thread and would race with the checks. Limits of 10 to 1024 bytes make a few short lines
 * enough to reach a rotation.
 */
#include "zeduve/tools/logging/system-logger/rotating_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/testing/matchers.h"

namespace zeduve::tools::logging::system_logger {
namespace {

namespace fs = std::filesystem;
using base::testing::ErrorText;
using std::chrono::system_clock;
using ::testing::StartsWith;

// A missing file gives "" just as an empty one does.
std::string readFile(const fs::path& path) {
  std::stringstream content;
  content << std::ifstream(path, std::ios::binary).rdbuf();
  return content.str();
}

std::string gunzip(const fs::path& path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  // A file that cannot be opened is recorded as a failure, and the test goes on with "".
  EXPECT_NE(gz, nullptr) << path;
  if (gz == nullptr) return {};
  std::string out;
  char buffer[4096];
  int n;
  while ((n = gzread(gz, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  gzclose(gz);
  return out;
}

// Whether `name` follows `pattern`, where each '9' stands for one digit.
bool matchesPattern(std::string_view name, std::string_view pattern) {
  if (name.size() != pattern.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // The cast matters because `std::isdigit` is undefined for negative `char` values.
    if (pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(name[i]))
                          : name[i] != pattern[i]) {
      return false;
    }
  }
  return true;
}

// The mask leaves the nine permission bits, so results compare directly with modes such as 0640.
fs::perms permsOf(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

class RotatingFileTest : public ::testing::Test {
 protected:
  // Clears what a crashed run with the same process id may have left. The folder is not created
  // here: a test either makes it or leaves that to the code under test.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("rotating_file_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Everything but the current log, sorted by name, which for the fixed-width stamps means oldest
  // first.
  std::vector<fs::path> Backups(const fs::path& folder) const {
    std::vector<fs::path> found;
    for (const auto& item : fs::directory_iterator(folder)) {
      if (item.path().filename() != "ruzovezu-vod.log") found.push_back(item.path());
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  fs::path dir_;
};

// Exactly 100 bytes with the line feed, so ten lines (1000 bytes) fit a limit of 1024 and the
// eleventh rotates the file.
std::string numberedLine(int i) {
  std::string line = "record " + std::to_string(i) + " ";
  line.resize(99, 'x');
  return line + "\n";
}

TEST_F(RotatingFileTest, RotatesCompressesAndKeepsThreeBackups) {
  const fs::path folder = dir_ / "a" / "b";
  const fs::path path = folder / "ruzovezu-vod.log";
  std::string written;
  {
    RotatingFile file({.path = path.string(), .max_size = 1024});
    for (int i = 0; i < 60; ++i) {
      written += numberedLine(i);
      ASSERT_TRUE(file.Write(numberedLine(i)).ok());
      // Rotations a moment apart keep the backups' order clear.
      if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    file.WaitIdle();
  }
  EXPECT_EQ(permsOf(dir_ / "a"), fs::perms(0755));
  EXPECT_EQ(permsOf(folder), fs::perms(0755));
  EXPECT_EQ(permsOf(path), fs::perms(0600));
  EXPECT_LE(fs::file_size(path), 1024u);

  const auto backups = Backups(folder);
  ASSERT_EQ(backups.size(), 3u);
  std::string kept;
  for (const fs::path& backup : backups) {
    EXPECT_TRUE(
        matchesPattern(backup.filename().string(), "ruzovezu-vod-9999-99-99T99-99-99.999.log.gz"))
        << backup;
    EXPECT_EQ(permsOf(backup), fs::perms(0600)) << backup;
    const std::string content = gunzip(backup);
    EXPECT_LE(content.size(), 1024u);
    EXPECT_EQ(content.size() % 100, 0u) << "a backup holds whole lines";
    kept += content;
  }
  // The newest backups and the current file are the tail of what was written, in order.
  kept += readFile(path);
  // A lost, doubled or misplaced backup would break this match with the tail.
  EXPECT_TRUE(written.ends_with(kept));
  EXPECT_EQ(kept.size(), 4 * 1000u);
}

// The first write finds 4 bytes on disk and 4 + 5 fits, so the file is appended to. The second
// rotates, and both the new file and the compressed backup must carry 0640 instead of the 0600 of
// a fresh file.
TEST_F(RotatingFileTest, ReplacementTakesOverPermissionsAndOldFileIsAppended) {
  const fs::path path = dir_ / "ruzovezu-vod.log";
  fs::create_directories(dir_);
  std::ofstream(path) << "old\n";
  fs::permissions(path, fs::perms(0640));
  {
    RotatingFile file({.path = path.string(), .max_size = 100});
    ASSERT_TRUE(file.Write("more\n").ok());
    EXPECT_EQ(readFile(path), "old\nmore\n");
    ASSERT_TRUE(file.Write(std::string(98, 'z') + "\n").ok());  // 108 bytes would exceed 100
    file.WaitIdle();
  }
  EXPECT_EQ(permsOf(path), fs::perms(0640));
  EXPECT_EQ(readFile(path), std::string(98, 'z') + "\n");
  const auto backups = Backups(dir_);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(gunzip(backups[0]), "old\nmore\n");
  EXPECT_EQ(permsOf(backups[0]), fs::perms(0640));
}

// Nothing rotates here: opening the file for the first write is enough to start the clean-up.
TEST_F(RotatingFileTest, OldBackupsAreDeletedAndLeftoversCompressed) {
  fs::create_directories(dir_);
  const auto now = system_clock::now();
  // Three files in this folder carry a valid stamp, which the count limit of 3 allows, so it is
  // the 28-day age limit that must delete these two, one in each form.
  std::ofstream(dir_ / "ruzovezu-vod-2020-01-01T00-00-00.000.log.gz") << "ancient";
  std::ofstream(dir_ / "ruzovezu-vod-2020-01-02T00-00-00.000.log") << "ancient";
  // This name has the right prefix and extension but no stamp, and the next lacks the prefix; both
  // must survive.
  std::ofstream(dir_ / "ruzovezu-vod-notatime.log") << "foreign";
  std::ofstream(dir_ / "other.log") << "foreign";
  // A recent uncompressed backup, as a crash during compression would leave.
  const std::time_t recent = system_clock::to_time_t(now - std::chrono::hours(1));
  std::tm tm{};
  gmtime_r(&recent, &tm);
  char stamp[32];
  // `strftime` has no milliseconds, so ".000" is written out to reach the 23 characters that
  // `parseStamp` demands.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S.000", &tm);
  const std::string leftover = std::string("ruzovezu-vod-") + stamp + ".log";
  std::ofstream(dir_ / leftover) << "recent\n";
  {
    RotatingFile file({.path = (dir_ / "ruzovezu-vod.log").string(), .max_size = 1024});
    ASSERT_TRUE(file.Write("line\n").ok());
    file.WaitIdle();
  }
  std::set<std::string> names;
  for (const auto& item : fs::directory_iterator(dir_)) names.insert(item.path().filename());
  // Comparing the whole set also shows that the uncompressed leftover is gone.
  EXPECT_EQ(names, (std::set<std::string>{"ruzovezu-vod.log", "ruzovezu-vod-notatime.log",
                                          "other.log", leftover + ".gz"}));
  EXPECT_EQ(gunzip(dir_ / (leftover + ".gz")), "recent\n");
}

// The refusal comes before any folder or file is made; the second write then creates both, and its
// 10 bytes meet the limit exactly.
TEST_F(RotatingFileTest, WritesLargerThanTheLimitFail) {
  RotatingFile file({.path = (dir_ / "ruzovezu-vod.log").string(), .max_size = 10});
  EXPECT_EQ(file.Write(std::string(11, 'x')).Text(),
            "write length 11 exceeds maximum file size 10");
  EXPECT_TRUE(file.Write(std::string(10, 'x')).ok());
}

TEST_F(RotatingFileTest, FolderThatCannotBeMadeFailsTheWrite) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain") << "a file where a folder should be";
  // `makeDirs` fails to find "sub", goes up to "plain", and reports that it is not a directory.
  RotatingFile file({.path = (dir_ / "plain" / "sub" / "ruzovezu-vod.log").string()});
  const base::Error err = file.Write("x\n");
  EXPECT_THAT(err, ErrorText(StartsWith("mkdir ")));
}

// Writes the same lines singly and as one batch, then expects the same error and the same split
// into files.
TEST_F(RotatingFileTest, BatchOfLinesRotatesWhereLineByLineWritesWould) {
  // Lines of mixed sizes around the limit, one of them over it.
  std::vector<std::string> lines;
  // Lines have 7 to 56 letters plus the line feed: i = 3 gives 39 + 7 = 46, and i = 4 wraps to 2 +
  // 7 = 9.
  for (int i = 0; i < 40; ++i)
    lines.push_back(
        std::string(static_cast<size_t>(7 + i * 13 % 50), static_cast<char>('a' + i % 26)) + "\n");
  // These 121 bytes come after 17 good lines, so the error arises midway and the lines behind it
  // must still be written.
  lines.insert(lines.begin() + 17, std::string(120, '!') + "\n");
  std::string batch;
  for (const std::string& line : lines) batch += line;

  // Every file of `folder`, backups by name and then the current one, read in full.
  const auto contents = [](const fs::path& folder) {
    std::vector<fs::path> files{fs::directory_iterator(folder), fs::directory_iterator()};
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      const bool a_current = a.filename() == "ruzovezu-vod.log";
      const bool b_current = b.filename() == "ruzovezu-vod.log";
      return a_current != b_current ? b_current : a < b;
    });
    // Only contents are returned, since the stamps in the names differ between the two folders.
    std::vector<std::string> out;
    for (const fs::path& file : files) out.push_back(readFile(file));
    return out;
  };
  // Keeping all backups, uncompressed, lets every written byte be compared by plain reading.
  const RotatingFileOptions options{.max_size = 100, .max_backups = 0, .compress = false};
  std::string one_by_one_error;
  {
    RotatingFileOptions o = options;
    o.path = (dir_ / "single" / "ruzovezu-vod.log").string();
    RotatingFile file(o);
    for (const std::string& line : lines) {
      // Only the first error is kept, because that is what `WriteLines` returns.
      if (base::Error err = file.Write(line); err && one_by_one_error.empty()) {
        one_by_one_error = err.Text();
      }
      // Backups are named after the millisecond of their rotation.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  {
    RotatingFileOptions o = options;
    o.path = (dir_ / "batch" / "ruzovezu-vod.log").string();
    RotatingFile file(o);
    // Without pauses, rotations may fall into one millisecond; `backupName` moves the stamp on,
    // which keeps the names distinct and in order.
    EXPECT_EQ(file.WriteLines(batch).Text(), one_by_one_error);
  }
  EXPECT_EQ(one_by_one_error, "write length 121 exceeds maximum file size 100");
  const std::vector<std::string> want = contents(dir_ / "single");
  // Shows that rotations did take place, so the comparison below covers more than a single file.
  EXPECT_GT(want.size(), 5u);
  EXPECT_EQ(contents(dir_ / "batch"), want);
}

}  // namespace
}  // namespace zeduve::tools::logging::system_logger
