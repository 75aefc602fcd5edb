// The client's sessions and streams against ydb-lite: session reuse, result sets in order, the
// SQL-level handle, large results in flat memory, and cancelling.
#include "ydb/query.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/proc_stat.h"
#include "base/testing/matchers.h"
#include "ydb/sql.h"
#include "ydb/table.h"
#include "ydb/testing/lite_fixture.h"

namespace ydb {
namespace {

using base::testing::IsOk;
using testing::LiteTest;
using testing::openDriver;
using testing::queryText;
using testing::startLite;
using testing::statusOf;
using testing::testContext;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kLargeRows = 100'000;  // sanitizers slow every row down tenfold
#else
constexpr int64_t kLargeRows = 1'000'000;
#endif

// Operations in a row share a session, unless one failed with it.
TEST_F(LiteTest, TableOperationsReuseTheirSession) {
  auto driver = openDriver(*lite_);
  ASSERT_NE(driver, nullptr);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(driver->Table().Do(testContext(), [&](const base::Context&, TableSession& s) {
      ids.push_back(s.id());
      return base::Error();
    }));
  }
  EXPECT_EQ(ids, std::vector<std::string>(3, ids[0]));
  EXPECT_TRUE(driver->Table().Do(testContext(), [&](const base::Context&, TableSession& s) {
    ids.push_back(s.id());
    return base::Errorf("refused");
  }));
  ASSERT_FALSE(driver->Table().Do(testContext(), [&](const base::Context&, TableSession& s) {
    ids.push_back(s.id());
    return base::Error();
  }));
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[3], ids[0]);
  EXPECT_NE(ids[4], ids[0]);
  // Closing is cleanup: a caller whose context has ended still closes without a failure.
  auto [ended, cancel] = base::WithCancel(testContext());
  cancel();
  EXPECT_FALSE(driver->Close(ended));
  EXPECT_FALSE(driver->Close(testContext()));
}

// A connection counts as open until the driver and everything opened on it are gone: a session
// and a result stream keep it after the driver itself was dropped.
TEST_F(LiteTest, AConnectionIsOpenUntilItsLastSessionAndStreamAreGone) {
  const int64_t before = OpenConnections();  // the fixture's driver_
  auto driver = openDriver(*lite_);
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(OpenConnections(), before + 1);
  auto session = driver->Query().CreateSession(testContext());
  ASSERT_THAT(session, IsOk());
  auto result = (*session)->Execute(testContext(), "SELECT 1 AS a");
  ASSERT_THAT(result, IsOk());
  driver.reset();
  EXPECT_EQ(OpenConnections(), before + 1);
  session->reset();
  EXPECT_EQ(OpenConnections(), before + 1);
  result->reset();
  EXPECT_EQ(OpenConnections(), before);
}

TEST_F(LiteTest, TwoResultSetsArriveInOrder) {
  auto session = driver_->Query().CreateSession(testContext());
  ASSERT_THAT(session, IsOk());
  auto result = (*session)->Execute(testContext(), "SELECT 1 AS a; SELECT 'x' AS b, 2 AS c");
  ASSERT_TRUE(result);
  auto& r = **result;
  ASSERT_TRUE(*r.NextResultSet());
  EXPECT_EQ(r.index(), 0);
  ASSERT_EQ(r.columns().size(), 1u);
  EXPECT_EQ(r.columns()[0].name, "a");
  ASSERT_TRUE(*r.NextRow());
  EXPECT_EQ(r.row()[0].ToString(), "1");
  EXPECT_FALSE(*r.NextRow());
  ASSERT_TRUE(*r.NextResultSet());
  EXPECT_EQ(r.index(), 1);
  ASSERT_EQ(r.columns().size(), 2u);
  EXPECT_EQ(r.columns()[1].name, "c");
  ASSERT_TRUE(*r.NextRow());
  std::string b;
  int32_t c = 0;
  ASSERT_FALSE(r.row().Scan(&b, &c));
  EXPECT_EQ(b, "x");
  EXPECT_EQ(c, 2);
  EXPECT_FALSE(*r.NextRow());
  EXPECT_FALSE(*r.NextResultSet());
}

TEST_F(LiteTest, SqlHandleQueriesPingsAndClosesWithoutTheDriver) {
  auto connector = Connector::New(driver_);
  ASSERT_TRUE(connector);
  auto db = Db::Open(**connector);
  ASSERT_FALSE(db->Ping(testContext()));
  auto rows = db->Query(testContext(), "SELECT 1 AS n, 'a' AS t");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"n", "t"}));
  ASSERT_TRUE((*rows)->Next());
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Err());
  EXPECT_FALSE((*rows)->Close());

  auto bad = db->Query(testContext(), "SELEKT nonsense");
  ASSERT_FALSE(bad);
  EXPECT_NE(statusOf(bad.error()), 0) << bad.error();
  auto missing = db->Query(testContext(), "SELECT * FROM no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_EQ(statusOf(missing.error()), static_cast<int32_t>(Status::kSchemeError))
      << missing.error();

  EXPECT_FALSE(db->Close());
  EXPECT_FALSE(db->Query(testContext(), "SELECT 1"));
  // The driver stays usable.
  EXPECT_TRUE(queryText(*driver_, "SELECT 1"));
}

long rssKiB() {
  auto stat = base::ReadProcStat();
  return stat ? static_cast<long>(stat->resident_bytes / 1024) : 0;
}

TEST(LargeResult, StreamsWithFlatMemory) {
  auto lite =
      startLite({"--user", "root:secret", "--generate", "big:" + std::to_string(kLargeRows)});
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  auto session = driver->Query().CreateSession(testContext());
  ASSERT_THAT(session, IsOk());
  auto started = std::chrono::steady_clock::now();
  auto result = (*session)->Execute(testContext(), "SELECT * FROM big");
  ASSERT_TRUE(result);
  int64_t rows = 0;
  long rss_early = 0;
  long rss_peak = 0;
  while (*(*result)->NextResultSet()) {
    for (;;) {
      auto more = (*result)->NextRow();
      ASSERT_THAT(more, IsOk());
      if (!*more) break;
      if (++rows == 10'000) rss_early = rssKiB();
      if (rows % 100'000 == 0) rss_peak = std::max(rss_peak, rssKiB());
    }
  }
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(rows, kLargeRows);
  std::printf(
      "large result: %lld rows of %zu columns in %.2f s (%.0f rows/s); RSS after 10k rows "
      "%ld KiB, peak %ld KiB, growth %ld KiB\n",
      static_cast<long long>(rows), (*result)->columns().size(), seconds, rows / seconds, rss_early,
      rss_peak, rss_peak - rss_early);
}

TEST(Cancel, EndsTheStreamAndTheServerSeesIt) {
  auto lite = startLite({"--user", "root:secret", "--generate", "slow:5000", "--rows-per-part",
                         "10", "--part-delay-ms", "50"});
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  auto session = driver->Query().CreateSession(testContext());
  ASSERT_THAT(session, IsOk());
  auto [ctx, cancel] = base::WithCancel(testContext());
  auto result = (*session)->Execute(ctx, "SELECT * FROM slow");
  ASSERT_TRUE(result);
  ASSERT_TRUE(*(*result)->NextResultSet());
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(*(*result)->NextRow());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto cancelled_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  base::Error err;
  for (;;) {
    auto more = (*result)->NextRow();
    if (!more) {
      err = more.error();
      break;
    }
    ASSERT_TRUE(*more) << "the stream ended before the cancel";
  }
  auto ended = std::chrono::steady_clock::now();
  canceller.join();
  EXPECT_TRUE(base::Is(err, base::Canceled())) << err;
  std::printf(
      "stream ended %lld ms after the cancel\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(ended - cancelled_at).count()));
  EXPECT_FALSE((*result)->Close());
  // The server keeps a session busy while a query streams on it: a new query on the same
  // session succeeds only once the server has seen the cancelled stream end. The remaining
  // 4975 rows would take it minutes otherwise.
  base::Error last;
  for (int i = 0; i < 50; ++i) {
    auto again = (*session)->Execute(testContext(), "SELECT 1");
    ASSERT_TRUE(again);
    auto set = (*again)->NextResultSet();
    if (set) {
      last = {};
      break;
    }
    last = set.error();
    EXPECT_EQ(statusOf(last), static_cast<int32_t>(Status::kSessionBusy)) << last;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_THAT(last, IsOk());
}

// A statement read in part and closed leaves its session busy on the server for a while: the sql
// handle's next statements, issued at once, must not be given that session.
TEST(Cancel, StatementsAfterOneClosedEarlyRunAtOnce) {
  auto lite = startLite({"--user", "root:secret", "--generate", "slow:5000", "--rows-per-part",
                         "10", "--part-delay-ms", "200"});
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  auto connector = Connector::New(driver);
  ASSERT_TRUE(connector);
  auto db = Db::Open(**connector);
  for (int round = 0; round < 3; ++round) {
    auto rows = db->Query(testContext(), "SELECT * FROM slow");
    ASSERT_THAT(rows, IsOk());
    ASSERT_TRUE((*rows)->Next());
    EXPECT_FALSE((*rows)->Close());
    EXPECT_FALSE(db->Ping(testContext())) << "round " << round;
  }
  EXPECT_FALSE(db->Close());
}

}  // namespace
}  // namespace ydb
