// The retrying executors against ydb-lite's injected faults: what is retried, on which session,
// and what is given up.
#include <gtest/gtest.h>

#include "ydb/query.h"
#include "ydb/table.h"
#include "ydb/testing/lite_fixture.h"

namespace ydb {
namespace {

using testing::openDriver;
using testing::startLite;
using testing::statusOf;
using testing::testContext;

// One row of the table below: the faults given to the server, the retry options given to the
// client, and the outcome expected from the two together.
struct RetryCase {
  std::string name;
  // Extra command-line arguments for ydb-lite, with each flag and its value as separate elements.
  std::vector<std::string> faults;
  bool idempotent;
  // Copied into the options as is. Cases with 0 here still expect up to three attempts, so 0 does
  // not mean that no attempt is allowed.
  int max_attempts;
  int want_attempts;
  bool want_ok;
  // Compares only the first two attempts. When false, a case with a single attempt checks nothing
  // about sessions.
  bool want_new_session;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retry : public ::testing::TestWithParam<RetryCase> {};

// Each case starts its own server, so faults used up by one case cannot change the attempt count
// of another. The callback reads the whole result and hands any error back to Do, which alone
// decides whether to call it again.
TEST_P(Retry, FollowsTheClassification) {
  const RetryCase& c = GetParam();
  // Three parts of ten rows each, so that faults can hit a stream midway.
  std::vector<std::string> args = {"--user", "root:secret",     "--generate",
                                   "t:30",   "--rows-per-part", "10"};
  args.insert(args.end(), c.faults.begin(), c.faults.end());
  auto lite = startLite(args);
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  RetryOptions options;
  options.idempotent = c.idempotent;
  options.max_attempts = c.max_attempts;
  options.slow_slot = std::chrono::milliseconds(20);
  // Counted inside the callback, so it includes the first run: one failure followed by a success
  // makes 2.
  int attempts = 0;
  // Ids rather than references, since they are compared after Do has returned.
  std::vector<std::string> sessions;
  auto err = driver->Query().Do(
      testContext(),
      [&](const base::Context& ctx, QuerySession& session) -> base::Error {
        ++attempts;
        sessions.push_back(session.id());
        auto result = session.Execute(ctx, "SELECT * FROM t");
        if (!result) return result.error();
        while (true) {
          // Execute can succeed and the stream still fail later, so errors are also taken from
          // each step of reading.
          auto set = (*result)->NextResultSet();
          if (!set) return set.error();
          // No further result set means everything was read; the empty error reports success and
          // ends the retrying.
          if (!*set) return {};
          while (true) {
            auto row = (*result)->NextRow();
            if (!row) return row.error();
            if (!*row) break;
          }
        }
      },
      options);
  EXPECT_EQ(attempts, c.want_attempts);
  EXPECT_EQ(!err, c.want_ok) << err;
  if (c.want_new_session) {
    ASSERT_GE(sessions.size(), 2u);
    EXPECT_NE(sessions[0], sessions[1]);
  } else if (sessions.size() >= 2) {
    EXPECT_EQ(sessions[0], sessions[1]);
  }
}

// With "--fail-queries 2" two attempts fail and the third succeeds, hence 3 attempts and success.
// The dropped stream, when idempotent, fails every time, so max_attempts = 3 ends it with an
// error.
INSTANTIATE_TEST_SUITE_P(
    Faults, Retry,
    ::testing::Values(
        RetryCase{"UnavailableRepeats",
                  {"--fail-part", "1", "--fail-status", "UNAVAILABLE", "--fail-queries", "2"},
                  true,
                  0,
                  3,
                  true,
                  false},
        RetryCase{"OverloadedRepeats",
                  {"--fail-part", "1", "--fail-status", "OVERLOADED", "--fail-queries", "2"},
                  true,
                  0,
                  3,
                  true,
                  false},
        RetryCase{"BadSessionGetsANewSession",
                  {"--fail-part", "1", "--fail-status", "BAD_SESSION", "--fail-queries", "1"},
                  false,
                  0,
                  2,
                  true,
                  true},
        RetryCase{"UndeterminedNotRepeatedWhenNotIdempotent",
                  {"--fail-part", "1", "--fail-status", "UNDETERMINED"},
                  false,
                  0,
                  1,
                  false,
                  false},
        RetryCase{"UndeterminedRepeatedWhenIdempotent",
                  {"--fail-part", "1", "--fail-status", "UNDETERMINED", "--fail-queries", "1"},
                  true,
                  0,
                  2,
                  true,
                  false},
        RetryCase{"DroppedStreamNotRepeatedWhenNotIdempotent",
                  {"--drop-after-parts", "1"},
                  false,
                  0,
                  1,
                  false,
                  false},
        RetryCase{"DroppedStreamRepeatedWhenIdempotent",
                  {"--drop-after-parts", "1"},
                  true,
                  3,
                  3,
                  false,
                  true},
        RetryCase{"SchemeErrorNeverRepeated",
                  {"--fail-part", "1", "--fail-status", "SCHEME_ERROR"},
                  true,
                  0,
                  1,
                  false,
                  false}),
    [](const ::testing::TestParamInfo<RetryCase>& instance) { return instance.param.name; });

// The fault has no "--fail-queries" limit and the options set no max_attempts, so the 1500 ms
// deadline is what ends the retrying. The caller must then get the server's status, not just the
// context's error.
TEST(Retry, GivesUpWithTheLastErrorWhenTheContextEnds) {
  auto lite =
      startLite({"--user", "root:secret", "--fail-part", "1", "--fail-status", "OVERLOADED"});
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  auto [ctx, cancel] = base::WithTimeout(testContext(), std::chrono::milliseconds(1500));
  int attempts = 0;
  auto err = driver->Query().Do(
      ctx,
      [&](const base::Context& c, QuerySession& session) -> base::Error {
        ++attempts;
        auto result = session.Execute(c, "SELECT 1");
        if (!result) return result.error();
        auto set = (*result)->NextResultSet();
        // Getting the first result set is enough to count as success; the rows are not read.
        return set ? base::Error() : set.error();
      },
      RetryOptions{.idempotent = true});
  cancel();
  // Only a lower bound, because how many attempts fit before the deadline depends on timing.
  EXPECT_GE(attempts, 1);
  EXPECT_EQ(statusOf(err), static_cast<int32_t>(Status::kOverloaded)) << err;
}

}  // namespace
}  // namespace ydb
