/*
 * Checks the logger from the log call to the finished line, mostly with an in-memory output in
 * place of the real ones. Most tests build their own `SystemLogger`, configure it through the same
 * `NewSystemLogger` and `SetEntry` pair that start-up uses, log, and then inspect the captured
 * lines. The clock-dependent parts of a line are cut away before it is compared. Fatal exits run
 * in child processes, and the file test uses a real path under the temporary directory. The last
 * test swaps entries while several threads are logging.
 */
#include "zeduve/tools/logging/system-logger/system_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/mutex.h"
#include "base/trace/trace.h"
#include "zeduve/tools/authentication/authentication.h"
#include "zeduve/tools/backoff.h"
#include "zeduve/tools/logging/system-logger/rotating_file.h"
#include "zeduve/tools/version.h"

namespace zeduve::tools::logging::system_logger {
namespace {

// Keeps each line it receives and then returns `fail_with_`. A default `base::Error` means
// success, so one class plays both the healthy and the failing output. The mutex is needed because
// some tests log from other threads while the test thread reads.
class CaptureOutput final : public Output {
 public:
  explicit CaptureOutput(base::Error fail_with = {}) : fail_with_(std::move(fail_with)) {}
  base::Error Write(const Record&, std::string_view line) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(line);
    return fail_with_;
  }
  // Returns a copy made under the lock, so a caller can walk the lines while records still arrive.
  // Two calls may see different contents, which is why tests with several checks take one copy
  // first.
  std::vector<std::string> lines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  const base::Error fail_with_;
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The part of a line after the time pair, which tests can predict.
std::string afterTime(const std::string& line) {
  // The match starts at the quote that closes the time value; adding 2 skips that quote and the
  // space, so the result begins with "logLevel=". A line without the marker comes back whole,
  // which makes a failed comparison show it in full.
  const size_t start = line.find("\" logLevel=");
  return start == std::string::npos ? line : line.substr(start + 2);
}

// Drops the "Datetime=<ms> " pair, which changes with the clock.
std::string withoutDatetime(std::string line) {
  const size_t start = line.find("Datetime=");
  // The count runs from the start of the pair through the space after it. In "a Datetime=12 b" the
  // pair starts at 2 and the space is at 13, so 12 characters go and "a b" remains.
  if (start != std::string::npos) line.erase(start, line.find(' ', start) + 1 - start);
  return line;
}

// Pins the time zone to UTC before each test, so rendered times do not depend on the host's
// setting; `tzset` makes the C library take up the changed variable.
class SystemLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // A logger of its own, configured as the start-up configuration would, but with `outputs`.
  static void Configure(SystemLogger& logger, uint32_t level,
                        std::vector<std::shared_ptr<Output>> outputs, uint64_t instance = 0) {
    // The new entry is built on the core that `logger` already has, so calling this again changes
    // level and outputs in place and then swaps the base fields.
    logger.SetEntry(
        NewSystemLogger("ruzovezu-vod", instance, "2.10.2", level, std::move(outputs), logger));
  }
};

TEST_F(SystemLoggerTest, RecordLineCarriesIdentityTraceAndUser) {
  SystemLogger logger;
  auto out = std::make_shared<CaptureOutput>();
  Configure(logger, 4, {out}, 17);

  logger.InfofWithCtx(base::Context::Background(), "plugin-service registry {}", "success");
  // The span gives the second record a real trace id to compare with; the first one uses a bare
  // background context and must show 32 zeros instead.
  auto [span_ctx, span] = base::trace::GetTracer("test").Start(base::Context::Background(), "op");
  const auto user_ctx = authentication::ContextWithAuthenticationInfo(span_ctx, {.Id = 5});
  logger.WarninglnWithCtx(user_ctx, "disk", 93, "percent");

  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("time=\"")) << lines[0];
  // `time="` fills positions 0 to 5 and the 19 characters of the timestamp 6 to 24, so the closing
  // quote must be at 25.
  EXPECT_EQ(lines[0][25], '"') << "time is \"YYYY-MM-DD HH:MM:SS\": " << lines[0];
  EXPECT_EQ(withoutDatetime(afterTime(lines[0])),
            "logLevel=info message=\"plugin-service registry success\" instanceID=17 "
            "serviceName=ruzovezu-vod serviceVersion=2.10.2 traceId=" +
                std::string(32, '0') + "\n");
  // The user id appears only in this line, because only this record's context carries
  // authentication information. The "ln" form joins its arguments with spaces.
  EXPECT_EQ(withoutDatetime(afterTime(lines[1])),
            "logLevel=warning message=\"disk 93 percent\" instanceID=17 serviceName=ruzovezu-vod "
            "serviceVersion=2.10.2 traceId=" +
                span->context().trace_id.Hex() + " userId=5\n");
  EXPECT_NE(lines[0].find(" message=\"plugin-service registry success\" Datetime="),
            std::string::npos);
}

TEST_F(SystemLoggerTest, ThresholdDropsLessSevereRecords) {
  SystemLogger logger;
  auto out = std::make_shared<CaptureOutput>();
  // Threshold 2 lets errors through and stops warnings and info, so one of the three records below
  // remains.
  Configure(logger, 2, {out});
  logger.InfofWithCtx(base::Context::Background(), "not shown");
  logger.WarningfWithCtx(base::Context::Background(), "not shown");
  logger.ErrorfWithCtx(base::Context::Background(), "shown {}", 1);
  ASSERT_EQ(out->lines().size(), 1u);
  EXPECT_TRUE(afterTime(out->lines()[0]).starts_with("logLevel=error message=\"shown 1\" "));

  // Above 6 every level passes.
  Configure(logger, 9, {out});
  logger.TracefWithCtx(base::Context::Background(), "t");
  EXPECT_TRUE(afterTime(out->lines().back()).starts_with("logLevel=trace message=t "));
}

TEST_F(SystemLoggerTest, RecordsBeforeInitialisationGoNowhere) {
  SystemLogger logger;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  logger.ErrorfWithCtx(base::Context::Background(), "too early");
  // Derived entries share the silent core, so they must stay quiet as well.
  logger.Current().WithField("k", std::string("v")).Log(Level::kError, "too early");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto out = std::make_shared<CaptureOutput>();
  Configure(logger, 4, {out});
  // Records logged before the output was attached are dropped, not kept for later delivery.
  EXPECT_TRUE(out->lines().empty());
}

// Holds only as long as no test in this process configures the shared logger, so the other tests
// pass their own logger to the set-up functions instead of relying on the default argument.
TEST_F(SystemLoggerTest, ProcessWideLoggerStartsSilent) {
  const auto logger = GetSystemLogger();
  EXPECT_EQ(logger, GetSystemLogger());
  EXPECT_EQ(logger->Current().core()->level(), 4u);
  testing::internal::CaptureStdout();
  logger->InfofWithCtx(base::Context::Background(), "before initialisation");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SystemLoggerTest, FailingOutputSkipsTheLaterOnes) {
  SystemLogger logger;
  auto first = std::make_shared<CaptureOutput>();
  auto failing = std::make_shared<CaptureOutput>(base::Error::New("disk full"));
  auto last = std::make_shared<CaptureOutput>();
  Configure(logger, 4, {first, failing, last});
  // The failure is reported on standard error during the log call itself, so the capture has to
  // surround that call.
  testing::internal::CaptureStderr();
  logger.InfofWithCtx(base::Context::Background(), "one");
  const std::string reported = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first->lines().size(), 1u);
  EXPECT_EQ(failing->lines().size(), 1u);
  EXPECT_TRUE(last->lines().empty());
  EXPECT_NE(reported.find("disk full"), std::string::npos) << reported;
  // Every output that ran got the very same line.
  EXPECT_EQ(first->lines(), failing->lines());
}

TEST_F(SystemLoggerTest, SwappedEntryReachesEarlierHolders) {
  SystemLogger logger;
  auto out = std::make_shared<CaptureOutput>();
  Configure(logger, 4, {out}, 0);
  Logger& held = logger;  // what a component built earlier keeps
  held.InfofWithCtx(base::Context::Background(), "before");
  // Only the instance number changes. `held` refers to the logger and not to an entry, so its next
  // record picks up the new number without being told.
  Configure(logger, 4, {out}, 31);
  held.InfofWithCtx(base::Context::Background(), "after");
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" instanceID=0 "), std::string::npos);
  EXPECT_NE(lines[1].find(" instanceID=31 "), std::string::npos);
}

TEST_F(SystemLoggerTest, EntryOperationsAndLineWriter) {
  SystemLogger logger;
  auto out = std::make_shared<CaptureOutput>();
  Configure(logger, 4, {out});
  logger.WithField("route", std::string("/api/v1/x"))
      .WithError(base::Wrap(base::Error::New("boom"), "op failed"))
      .Infof("done in {}ms", 3);
  logger.Print("printed");
  {
    // The inner block ends the writer's life: its destructor logs "rest", which has no line feed.
    // With the two records above and the two complete lines, that makes five.
    auto writer = logger.Writer();
    writer->Write("first line\nsecond ");
    writer->Write("line\nrest");
  }
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(afterTime(lines[0]).starts_with("logLevel=info message=\"done in 3ms\" Datetime="));
  // Fields come out sorted by key and not in the order they were added: "error" was set after
  // "route" but stands before it.
  EXPECT_NE(lines[0].find(" error=\"op failed: boom\" instanceID=0 route=/api/v1/x "),
            std::string::npos);
  EXPECT_TRUE(afterTime(lines[1]).starts_with("logLevel=info message=printed "));
  EXPECT_TRUE(afterTime(lines[2]).starts_with("logLevel=info message=\"first line\" "));
  EXPECT_TRUE(afterTime(lines[3]).starts_with("logLevel=info message=\"second line\" "));
  EXPECT_TRUE(afterTime(lines[4]).starts_with("logLevel=info message=rest "));
}

// Threshold 0 is the strictest one used here and still lets the panic record through. The record
// must already be in the output when the exception arrives.
TEST_F(SystemLoggerTest, PanicWritesThenThrows) {
  SystemLogger logger;
  auto out = std::make_shared<CaptureOutput>();
  Configure(logger, 0, {out});
  EXPECT_THROW(logger.Current().Panicf("bad {}", 1), std::runtime_error);
  ASSERT_EQ(out->lines().size(), 1u);
  EXPECT_TRUE(afterTime(out->lines()[0]).starts_with("logLevel=panic message=\"bad 1\" "));
}

TEST_F(SystemLoggerTest, FatalWritesThenExitsWithStatusOne) {
  // The threadsafe style starts the child by running the test binary afresh instead of continuing
  // from a plain fork, which matters once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Writes straight to the descriptor, without buffering, because `EXPECT_EXIT` matches its
  // pattern against the child's standard error.
  struct StderrOutput final : Output {
    base::Error Write(const Record&, std::string_view line) override {
      return ::write(STDERR_FILENO, line.data(), line.size()) < 0 ? base::Error::New("write")
                                                                  : base::Error();
    }
  };
  EXPECT_EXIT(
      {
        SystemLogger logger;
        Configure(logger, 4, {std::make_shared<StderrOutput>()});
        logger.Fatalf("termination took longer than {}s", 30);
      },
      testing::ExitedWithCode(1), "logLevel=fatal message=\"termination took longer than 30s\"");
}

// The file output batches its lines, so a record still held back when the child ends would be
// missing from the file. Finding both record 999 and the fatal record shows that the flush came
// before the exit.
TEST_F(SystemLoggerTest, FatalWritesWhatTheFileHeldBackBeforeEnding) {
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("system_logger_fatal_" + std::to_string(::getpid()) + ".log"))
                               .string();
  // Removes leftovers of an earlier run, whose text could otherwise satisfy the checks.
  std::filesystem::remove(path);
  EXPECT_EXIT(
      {
        SystemLogger logger;
        Configure(logger, 4, {std::make_shared<FileOutput>(RotatingFileOptions{.path = path})});
        for (int i = 0; i < 1000; ++i) logger.Printf("record {}", i);
        logger.Fatalf("the end");
      },
      testing::ExitedWithCode(1), "");
  std::stringstream file;
  file << std::ifstream(path).rdbuf();
  const std::string text = file.str();
  EXPECT_NE(text.find("message=\"record 999\""), std::string::npos);
  EXPECT_NE(text.find("logLevel=fatal message=\"the end\""), std::string::npos);
  std::filesystem::remove(path);
}

TEST_F(SystemLoggerTest, DefaultInitWritesTheSameLineToFileAndStandardOutput) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("system_logger_test_" + std::to_string(::getpid()));
  const std::string path = (dir / "nested" / "ruzovezu-vod.log").string();
  const std::string saved_version = Version();
  // An empty version must show up as "1.0.0", a set one unchanged. The version is process-wide
  // state, so the old value is put back after the loop.
  for (const std::string& version : {std::string(), std::string("2.10.2")}) {
    SetVersion(version);
    // The directory is gone before each round, so the output has to create "nested" itself and the
    // file holds this round's line only.
    std::filesystem::remove_all(dir);
    SystemLogger logger;
    DefaultSystemLoggerInit(path, "ruzovezu-vod", 4, logger);
    testing::internal::CaptureStdout();
    logger.InfofWithCtx(base::Context::Background(), "HTTP server listening on {}",
                        "127.0.0.1:6068");
    // Standard output holds lines back too; without the flush the capture could end before the
    // line is written.
    logger.Current().core()->Flush();
    const std::string printed = testing::internal::GetCapturedStdout();
    logger.SetEntry(New());  // drops the file output, closing the file
    std::stringstream file;
    file << std::ifstream(path).rdbuf();
    EXPECT_EQ(file.str(), printed);
    const std::string want_version = version.empty() ? "1.0.0" : version;
    EXPECT_NE(printed.find(" message=\"HTTP server listening on 127.0.0.1:6068\" Datetime="),
              std::string::npos);
    EXPECT_NE(printed.find(" instanceID=0 serviceName=ruzovezu-vod serviceVersion=" + want_version +
                           " traceId="),
              std::string::npos)
        << printed;
    // Compares the whole mode, so a permission bit for group or others would fail the test.
    EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
  }
  SetVersion(saved_version);
  std::filesystem::remove_all(dir);
}

TEST_F(SystemLoggerTest, BackoffAnnouncesEachWaitAsOneInfoRecord) {
  auto logger = std::make_shared<SystemLogger>();
  auto out = std::make_shared<CaptureOutput>();
  Configure(*logger, 4, {out});
  auto backoff = NewBackoff(
      std::chrono::seconds(15), BackoffWithLogger(logger),
      BackoffWithSleeper([](const base::Context&, std::chrono::seconds) { return false; }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(backoff->BackoffRetry(base::Context::Background()).ok());
  // The announcements arrive on another thread; wait for them, boundedly.
  for (int i = 0; i < 500 && out->lines().size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto lines = out->lines();
  ASSERT_EQ(lines.size(), 3u);
  for (const std::string& line : lines) {
    // The line holds a backslash and an "n" at the end of the message, not a real line feed, so
    // the record stays on one line.
    EXPECT_TRUE(afterTime(line).starts_with("logLevel=info message=\"Retrying in 1s\\n\" "))
        << line;
  }
}

TEST_F(SystemLoggerTest, ConcurrentLoggingWhileEntriesAreSwapped) {
  SystemLogger logger;
  auto out = std::make_shared<CaptureOutput>();
  Configure(logger, 4, {out});
  constexpr int kThreads = 4, kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kRecords; ++i) {
        logger.InfofWithCtx(base::Context::Background(), "thread {} record {}", t, i);
      }
    });
  }
  // Each round also sets level and outputs on the core the threads are writing to, so the test
  // covers changes to the core as well as the swap of the entry.
  for (uint64_t instance = 1; instance <= 50; ++instance) Configure(logger, 4, {out}, instance);
  for (auto& thread : threads) thread.join();
  // The same output is in place throughout, so no record may be lost or doubled: 4 threads with
  // 200 records each make 800.
  EXPECT_EQ(out->lines().size(), static_cast<size_t>(kThreads * kRecords));
  for (const std::string& line : out->lines()) {
    EXPECT_TRUE(line.ends_with("\n")) << line;
    // The first `Configure` ran before the threads started, so whichever entry a record used, it
    // had the base fields.
    EXPECT_NE(line.find(" serviceName=ruzovezu-vod "), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace zeduve::tools::logging::system_logger
