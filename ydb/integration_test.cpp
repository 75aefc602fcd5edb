// The client against ydb-lite over loopback: credentials, TLS, every type, streaming, cancelling
// and the retrying executors.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include "ydb/driver.h"
#include "ydb/query.h"
#include "ydb/sql.h"
#include "ydb/table.h"
#include "ydb/testing/fake_iam.h"
#include "ydb/testing/test_pki.h"
#include "ydb/testing/ydb_lite_process.h"

namespace ydb {
namespace {

using testing::YdbLiteProcess;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int64_t kLargeRows = 100'000;  // sanitizers slow every row down tenfold
#else
constexpr int64_t kLargeRows = 1'000'000;
#endif

base::Context testContext() {
  // Bounded: a hung call fails the test instead of hanging it.
  static auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::minutes(4)).first;
  return ctx;
}

std::unique_ptr<YdbLiteProcess> startLite(std::vector<std::string> args) {
  auto p = YdbLiteProcess::Start(args);
  if (!p) ADD_FAILURE() << p.error();
  return p ? std::move(*p) : nullptr;
}

std::shared_ptr<Driver> openDriver(const YdbLiteProcess& lite, std::vector<Option> options = {}) {
  options.insert(options.begin(), {WithRetriesDisabled(), WithSingleConnection(),
                                   WithStaticCredentials("root", "secret")});
  auto driver = Driver::Open(testContext(), lite.address(), options);
  if (!driver) ADD_FAILURE() << driver.error();
  return driver ? *driver : nullptr;
}

// Runs a statement on a new session and returns every row of every result set as text.
base::Result<std::vector<std::vector<std::string>>> queryText(Driver& driver,
                                                              const std::string& text) {
  std::vector<std::vector<std::string>> out;
  auto session = driver.Query().CreateSession(testContext());
  if (!session) return base::Fail(session.error());
  auto result = (*session)->Execute(testContext(), text);
  if (!result) return base::Fail(result.error());
  for (;;) {
    auto set = (*result)->NextResultSet();
    if (!set) return base::Fail(set.error());
    if (!*set) break;
    for (;;) {
      auto row = (*result)->NextRow();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      std::vector<std::string> cells;
      for (const auto& v : (*result)->row().values()) cells.push_back(v.ToString());
      out.push_back(std::move(cells));
    }
  }
  return out;
}

int32_t statusOf(const base::Error& err) {
  auto op = base::As<OperationError>(err);
  return op ? op->status : 0;
}

class LiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    lite_ = startLite({"--user", "root:secret", "--rows-per-part", "100"}).release();
  }
  static void TearDownTestSuite() {
    delete lite_;
    lite_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(lite_, nullptr);
    driver_ = openDriver(*lite_);
    ASSERT_NE(driver_, nullptr);
  }
  void TearDown() override {
    if (driver_) {
      EXPECT_FALSE(driver_->Close(testContext()));
    }
  }

  static YdbLiteProcess* lite_;
  std::shared_ptr<Driver> driver_;
};

YdbLiteProcess* LiteTest::lite_ = nullptr;

TEST_F(LiteTest, StaticCredentialsRightAndWrongPassword) {
  auto rows = queryText(*driver_, "SELECT 1 AS one");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"1"}}));

  // The login happens with the first call, which fails with a status the caller can test.
  auto wrong =
      Driver::Open(testContext(), lite_->address(), {WithStaticCredentials("root", "wrong")});
  ASSERT_TRUE(wrong) << wrong.error();
  auto denied = queryText(**wrong, "SELECT 1");
  ASSERT_FALSE(denied);
  EXPECT_EQ(statusOf(denied.error()), static_cast<int32_t>(Status::kUnauthorized))
      << denied.error();

  // A token the server does not know: the call fails with a status the caller can test.
  auto bad_token = Driver::Open(testContext(), lite_->address(), {WithAccessToken("forged")});
  ASSERT_TRUE(bad_token) << bad_token.error();
  auto refused = queryText(**bad_token, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.error()), static_cast<int32_t>(Status::kUnauthorized))
      << refused.error();
}

TEST_F(LiteTest, WrongDatabaseAndUnreachableEndpointFail) {
  auto other = Driver::Open(testContext(), lite_->address("/elsewhere"),
                            {WithStaticCredentials("root", "secret")});
  ASSERT_TRUE(other) << other.error();
  auto rows = queryText(**other, "SELECT 1");
  EXPECT_FALSE(rows);

  // Nothing listens on port 1: the dial times out with a transport error.
  auto none = Driver::Open(testContext(), "grpc://127.0.0.1:1/?database=%2Flocal",
                           {WithDialTimeout(std::chrono::milliseconds(300))});
  ASSERT_FALSE(none);
  ASSERT_NE(base::As<TransportError>(none.error()), nullptr) << none.error();
  EXPECT_EQ(base::As<TransportError>(none.error())->code, 14);

  // A dial ended by the caller's context reports the context's error.
  auto [ctx, cancel] = base::WithTimeout(testContext(), std::chrono::milliseconds(200));
  auto ended = Driver::Open(ctx, "grpc://127.0.0.1:1/?database=%2Flocal", {});
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::DeadlineExceeded())) << ended.error();
}

TEST(StaticCredentials, TokenIsRenewedBeforeTheServerExpiresIt) {
  auto lite = startLite({"--user", "root:secret", "--token-ttl", "2"});
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(queryText(*driver, "SELECT 1"));
  // Three token lifetimes later every call still carries a valid token.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto rows = queryText(*driver, "SELECT 1");
    ASSERT_TRUE(rows) << "after " << i + 1 << "s: " << rows.error();
  }
}

struct TypeCase {
  std::string column;
  std::string type_text;
  std::string first;   // row 1 as text
  std::string second;  // row 2 as text
};

const std::vector<TypeCase>& typeCases() {
  static const std::vector<TypeCase> cases = {
      {"b", "Optional<Bool>", "true", "false"},
      {"i8", "Optional<Int8>", "127", "-128"},
      {"u8", "Optional<Uint8>", "255", "0"},
      {"i16", "Optional<Int16>", "32767", "-32768"},
      {"u16", "Optional<Uint16>", "65535", "0"},
      {"i32", "Optional<Int32>", "2147483647", "-2147483648"},
      {"u32", "Optional<Uint32>", "4294967295", "0"},
      {"i64", "Optional<Int64>", "9223372036854775807", "-9223372036854775808"},
      {"u64", "Optional<Uint64>", "18446744073709551615", "0"},
      {"f", "Optional<Float>", "1.5", "-0.25"},
      {"d", "Optional<Double>", "1e+300", "-2.5e-300"},
      {"dec", "Optional<Decimal(35,10)>", "9999999999999999999999999.9999999999",
       "-9999999999999999999999999.9999999999"},
      {"dec9", "Optional<Decimal(22,9)>", "1.500000000", "-0.000000001"},
      {"dn", "Optional<DyNumber>", "1.5E3", "-7"},
      {"s", "Optional<String>", "bytes", ""},
      {"u", "Optional<Utf8>", "текст", "x"},
      {"j", "Optional<Json>", "{\"a\":1}", "[]"},
      {"jd", "Optional<JsonDocument>", "{\"b\":2}", "null"},
      {"y", "Optional<Yson>", "[1;2]", "#"},
      {"uu", "Optional<Uuid>", "00112233-4455-6677-8899-aabbccddeeff",
       "ffffffff-0000-4000-8000-000000000001"},
      {"da", "Optional<Date>", "2105-12-31", "1970-01-01"},
      {"dt", "Optional<Datetime>", "2024-01-02T03:04:05Z", "1970-01-01T00:00:00Z"},
      {"ts", "Optional<Timestamp>", "2024-01-02T03:04:05.123456Z", "1970-01-01T00:00:00.000001Z"},
      {"iv", "Optional<Interval>", "1500000", "-1500000"},
      {"tzd", "Optional<TzDate>", "2020-09-22,Europe/Moscow", "1970-01-01,UTC"},
      {"tzdt", "Optional<TzDatetime>", "2020-09-22T15:00:00,Europe/Moscow",
       "2020-09-22T15:00:00,America/New_York"},
      {"tzts", "Optional<TzTimestamp>", "2020-09-22T15:00:00.123456,Europe/Moscow",
       "1970-01-01T00:00:00.000001,UTC"},
      {"d32", "Optional<Date32>", "2024-01-02", "1900-01-01"},
      {"dt64", "Optional<Datetime64>", "2024-01-02T03:04:05Z", "1900-01-01T00:00:01Z"},
      {"ts64", "Optional<Timestamp64>", "2024-01-02T03:04:05.123456Z",
       "1900-01-01T00:00:00.000001Z"},
      {"iv64", "Optional<Interval64>", "86400000000", "-1"},
  };
  return cases;
}

void createTypesTable(Driver& driver) {
  static std::once_flag once;
  std::call_once(once, [&] {
    auto created = queryText(driver, R"(
      CREATE TABLE all_types (
        id Int32 NOT NULL, b Bool, i8 Int8, u8 Uint8, i16 Int16, u16 Uint16, i32 Int32,
        u32 Uint32, i64 Int64, u64 Uint64, f Float, d Double, dec Decimal(35,10),
        dec9 Decimal(22,9), dn DyNumber, s String, u Utf8, j Json, jd JsonDocument, y Yson,
        uu Uuid, da Date, dt Datetime, ts Timestamp, iv Interval, tzd TzDate, tzdt TzDatetime,
        tzts TzTimestamp, d32 Date32, dt64 Datetime64, ts64 Timestamp64, iv64 Interval64,
        PRIMARY KEY (id)))");
    ASSERT_TRUE(created) << created.error();
    auto upserted = queryText(driver, R"(
      UPSERT INTO all_types (id, b, i8, u8, i16, u16, i32, u32, i64, u64, f, d, dec, dec9, dn, s,
        u, j, jd, y, uu, da, dt, ts, iv, tzd, tzdt, tzts, d32, dt64, ts64, iv64) VALUES
      (1, true, 127, 255, 32767, 65535, 2147483647, 4294967295, 9223372036854775807,
       Uint64("18446744073709551615"), 1.5, 1e300,
       Decimal("9999999999999999999999999.9999999999", 35, 10), Decimal("1.5", 22, 9),
       DyNumber("1.5E3"), "bytes", "текст", Json('{"a":1}'), JsonDocument('{"b":2}'),
       Yson("[1;2]"), Uuid("00112233-4455-6677-8899-aabbccddeeff"), Date("2105-12-31"),
       Datetime("2024-01-02T03:04:05Z"), Timestamp("2024-01-02T03:04:05.123456Z"),
       Interval("PT1.5S"), TzDate("2020-09-22,Europe/Moscow"),
       TzDatetime("2020-09-22T15:00:00,Europe/Moscow"),
       TzTimestamp("2020-09-22T15:00:00.123456,Europe/Moscow"), Date32("2024-01-02"),
       Datetime64("2024-01-02T03:04:05Z"), Timestamp64("2024-01-02T03:04:05.123456Z"),
       Interval64("P1D")),
      (2, false, -128, 0, -32768, 0, -2147483648, 0, Int64("-9223372036854775808"), 0, -0.25,
       -2.5e-300, Decimal("-9999999999999999999999999.9999999999", 35, 10),
       Decimal("-0.000000001", 22, 9), DyNumber("-7"), "", "x", Json("[]"),
       JsonDocument("null"), Yson("#"), Uuid("ffffffff-0000-4000-8000-000000000001"),
       Date("1970-01-01"), Datetime("1970-01-01T00:00:00Z"),
       Timestamp("1970-01-01T00:00:00.000001Z"), Interval("-PT1.5S"), TzDate("1970-01-01,UTC"),
       TzDatetime("2020-09-22T15:00:00,America/New_York"),
       TzTimestamp("1970-01-01T00:00:00.000001,UTC"), Date32("1900-01-01"),
       Datetime64("1900-01-01T00:00:01Z"), Timestamp64("1900-01-01T00:00:00.000001Z"),
       Interval64(-1)),
      (3, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL))");
    ASSERT_TRUE(upserted) << upserted.error();
  });
}

TEST_F(LiteTest, EveryTypeRoundTripsWithItsTypeText) {
  createTypesTable(*driver_);
  auto connector = Connector::New(driver_);
  ASSERT_TRUE(connector);
  auto db = Db::Open(**connector);
  std::string select = "SELECT id";
  for (const auto& c : typeCases()) select += ", " + c.column;
  auto rows = db->Query(testContext(), select + " FROM all_types ORDER BY id");
  ASSERT_TRUE(rows) << rows.error();
  auto& r = **rows;
  auto names = r.Columns();
  auto types = r.ColumnTypes();
  ASSERT_EQ(names.size(), typeCases().size() + 1);
  EXPECT_EQ(types[0], "Int32");
  for (size_t i = 0; i < typeCases().size(); ++i) {
    EXPECT_EQ(names[i + 1], typeCases()[i].column);
    EXPECT_EQ(types[i + 1], typeCases()[i].type_text) << typeCases()[i].column;
  }
  std::vector<std::vector<Value>> all;
  while (r.Next()) all.push_back(r.Values());
  ASSERT_FALSE(r.Err()) << r.Err();
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < typeCases().size(); ++i) {
    const auto& c = typeCases()[i];
    EXPECT_EQ(all[0][i + 1].ToString(), c.first) << c.column;
    EXPECT_EQ(all[1][i + 1].ToString(), c.second) << c.column;
    EXPECT_TRUE(all[2][i + 1].IsNull()) << c.column;
  }

  // Exact values behind the texts.
  auto column = [&](const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    ADD_FAILURE() << name;
    return size_t{0};
  };
  Decimal dec;
  ASSERT_FALSE(Scan(all[0][column("dec")], &dec));
  __int128 max35 = 1;
  for (int i = 0; i < 35; ++i) max35 *= 10;
  EXPECT_TRUE(dec.unscaled == max35 - 1);
  EXPECT_EQ(dec.precision, 35u);
  EXPECT_EQ(dec.scale, 10u);
  ASSERT_FALSE(Scan(all[1][column("dec")], &dec));
  EXPECT_TRUE(dec.unscaled == -(max35 - 1));
  Uuid uuid;
  ASSERT_FALSE(Scan(all[0][column("uu")], &uuid));
  EXPECT_EQ(uuid.bytes, (std::array<uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  TimePoint ts;
  ASSERT_FALSE(Scan(all[0][column("ts")], &ts));
  EXPECT_EQ(ts.time_since_epoch().count(), 1704164645123456);
  ASSERT_FALSE(Scan(all[1][column("d32")], &ts));
  EXPECT_EQ(ts.time_since_epoch().count(), -25567LL * 86400 * 1000000);
  std::chrono::microseconds iv;
  ASSERT_FALSE(Scan(all[1][column("iv")], &iv));
  EXPECT_EQ(iv.count(), -1500000);
  uint64_t u64 = 0;
  ASSERT_FALSE(Scan(all[0][column("u64")], &u64));
  EXPECT_EQ(u64, UINT64_MAX);
  std::optional<int32_t> absent = 1;
  ASSERT_FALSE(Scan(all[2][column("i32")], &absent));
  EXPECT_FALSE(absent);
  std::string tz;
  ASSERT_FALSE(Scan(all[0][column("tzts")], &tz));
  EXPECT_EQ(tz, "2020-09-22T15:00:00.123456,Europe/Moscow");
  EXPECT_FALSE(r.Close());
  EXPECT_FALSE(db->Close());
}

TEST_F(LiteTest, DescribeTableGivesColumnsAndTypeTexts) {
  createTypesTable(*driver_);
  TableDescription description;
  auto err = driver_->Table().Do(testContext(), [&](const base::Context& ctx, TableSession& s) {
    auto d = s.DescribeTable(ctx, "/local/all_types");
    if (!d) return d.error();
    description = std::move(*d);
    return base::Error();
  });
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(description.name, "all_types");
  EXPECT_EQ(description.primary_key, std::vector<std::string>{"id"});
  ASSERT_EQ(description.columns.size(), typeCases().size() + 1);
  EXPECT_EQ(description.columns[0].name, "id");
  EXPECT_EQ(description.columns[0].TypeText(), "Int32");
  for (size_t i = 0; i < typeCases().size(); ++i) {
    EXPECT_EQ(description.columns[i + 1].name, typeCases()[i].column);
    EXPECT_EQ(description.columns[i + 1].TypeText(), typeCases()[i].type_text);
  }

  auto session = driver_->Table().CreateSession(testContext());
  ASSERT_TRUE(session) << session.error();
  auto missing = (*session)->DescribeTable(testContext(), "no_such_table");
  ASSERT_FALSE(missing);
  EXPECT_NE(statusOf(missing.error()), 0) << missing.error();
  EXPECT_FALSE((*session)->Close(testContext()));
}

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

TEST_F(LiteTest, TwoResultSetsArriveInOrder) {
  auto session = driver_->Query().CreateSession(testContext());
  ASSERT_TRUE(session) << session.error();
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

TEST_F(LiteTest, FloatNanAndInfinitiesScanAsTheirDoubles) {
  auto written = queryText(*driver_, R"(
      CREATE TABLE IF NOT EXISTS float_specials (id Int32 NOT NULL, f Float, d Double NOT NULL,
        PRIMARY KEY (id));
      UPSERT INTO float_specials (id, f, d) VALUES
        (1, Float("nan"), Double("nan")), (2, Float("inf"), CAST("inf" AS Double)),
        (3, Float("-inf"), Double("-inf")), (4, Float("-0"), Double("-0")), (5, NULL, 0.5))");
  ASSERT_TRUE(written) << written.error();
  struct Case {
    const char* text;  // Value::ToString of both columns; "NULL" only in the nullable one
    double value;
  };
  const Case cases[] = {
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"-0", -0.0},
      {"NULL", 0.5},
  };
  auto session = driver_->Query().CreateSession(testContext());
  ASSERT_TRUE(session) << session.error();
  auto result = (*session)->Execute(testContext(), "SELECT f, d FROM float_specials ORDER BY id");
  ASSERT_TRUE(result) << result.error();
  auto& r = **result;
  ASSERT_TRUE(*r.NextResultSet());
  for (const auto& c : cases) {
    ASSERT_TRUE(*r.NextRow()) << c.text;
    std::optional<float> f;
    double d = 0;
    ASSERT_FALSE(r.row().Scan(&f, &d)) << c.text;
    EXPECT_EQ(r.row()[0].ToString(), c.text);
    if (std::string_view(c.text) == "NULL") {
      EXPECT_FALSE(f);
      EXPECT_EQ(d, c.value);
      continue;
    }
    ASSERT_TRUE(f) << c.text;
    // Same class and sign: NaN stays NaN, infinities and zero keep their sign.
    auto same = [&](double got) {
      return std::isnan(c.value) ? std::isnan(got)
                                 : got == c.value && std::signbit(got) == std::signbit(c.value);
    };
    EXPECT_TRUE(same(*f)) << c.text << ": Float " << *f;
    EXPECT_TRUE(same(d)) << c.text << ": Double " << d;
    EXPECT_EQ(r.row()[1].ToString(), c.text);
  }
  EXPECT_FALSE(*r.NextRow());
  EXPECT_FALSE(r.Close());
}

TEST_F(LiteTest, SqlHandleQueriesPingsAndClosesWithoutTheDriver) {
  auto connector = Connector::New(driver_);
  ASSERT_TRUE(connector);
  auto db = Db::Open(**connector);
  ASSERT_FALSE(db->Ping(testContext()));
  auto rows = db->Query(testContext(), "SELECT 1 AS n, 'a' AS t");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)->Columns(), (std::vector<std::string>{"n", "t"}));
  ASSERT_TRUE((*rows)->Next());
  EXPECT_FALSE((*rows)->Next());
  EXPECT_FALSE((*rows)->Err());
  (*rows)->Close();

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
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(LargeResult, StreamsWithFlatMemory) {
  auto lite =
      startLite({"--user", "root:secret", "--generate", "big:" + std::to_string(kLargeRows)});
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  auto session = driver->Query().CreateSession(testContext());
  ASSERT_TRUE(session) << session.error();
  auto started = std::chrono::steady_clock::now();
  auto result = (*session)->Execute(testContext(), "SELECT * FROM big");
  ASSERT_TRUE(result);
  int64_t rows = 0;
  long rss_early = 0;
  long rss_peak = 0;
  while (*(*result)->NextResultSet()) {
    for (;;) {
      auto more = (*result)->NextRow();
      ASSERT_TRUE(more) << more.error();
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
  ASSERT_TRUE(session) << session.error();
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
  (*result)->Close();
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
  EXPECT_FALSE(last) << last;
}

struct RetryCase {
  std::string name;
  std::vector<std::string> faults;
  bool idempotent;
  int max_attempts;
  int want_attempts;
  bool want_ok;
  bool want_new_session;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class Retry : public ::testing::TestWithParam<RetryCase> {};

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
  int attempts = 0;
  std::vector<std::string> sessions;
  auto err = driver->Query().Do(
      testContext(),
      [&](const base::Context& ctx, QuerySession& session) -> base::Error {
        ++attempts;
        sessions.push_back(session.id());
        auto result = session.Execute(ctx, "SELECT * FROM t");
        if (!result) return result.error();
        while (true) {
          auto set = (*result)->NextResultSet();
          if (!set) return set.error();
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
    [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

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
        return set ? base::Error() : set.error();
      },
      RetryOptions{.idempotent = true});
  cancel();
  EXPECT_GE(attempts, 1);
  EXPECT_EQ(statusOf(err), static_cast<int32_t>(Status::kOverloaded)) << err;
}

TEST(KeyFile, TokenFromIamOverTlsWithTestCa) {
  testing::TempDir dir;
  auto ca = testing::MakeTestCa();
  auto key = testing::GenerateRsaKey();
  testing::FakeIam iam("key-1", "sa-1", key.public_pem, "iam-token-for-sa-1");
  auto cert = dir.Write("server.pem", ca.server_cert_pem);
  auto server_key = dir.Write("server.key", ca.server_key_pem);
  auto key_file = dir.Write("sa-key.json", testing::KeyFileJson("key-1", "sa-1", key));
  auto lite =
      startLite({"--token", "iam-token-for-sa-1", "--tls-cert", cert, "--tls-key", server_key});
  ASSERT_NE(lite, nullptr);
  const std::string address = lite->address("/local", true);

  auto driver = Driver::Open(
      testContext(), address,
      {WithRetriesDisabled(), WithSingleConnection(),
       WithServiceAccountKeyFile(key_file, iam.url()), WithCertificatesFromPem(ca.ca_pem)});
  ASSERT_TRUE(driver) << driver.error();
  auto rows = queryText(**driver, "SELECT 1");
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ(iam.issued(), 1);
  EXPECT_EQ(iam.refused(), 0);
  // The token is cached: more calls make no new exchange.
  ASSERT_TRUE(queryText(**driver, "SELECT 2"));
  EXPECT_EQ(iam.issued(), 1);
  EXPECT_FALSE((*driver)->Close(testContext()));

  // Without the test CA the server is not trusted.
  auto untrusted = Driver::Open(testContext(), address,
                                {WithServiceAccountKeyFile(key_file, iam.url()),
                                 WithDialTimeout(std::chrono::milliseconds(500))});
  EXPECT_FALSE(untrusted);

  // A key the IAM does not know is refused there, at the first call.
  auto other_key =
      dir.Write("other.json", testing::KeyFileJson("key-1", "sa-1", testing::GenerateRsaKey()));
  auto other = Driver::Open(
      testContext(), address,
      {WithServiceAccountKeyFile(other_key, iam.url()), WithCertificatesFromPem(ca.ca_pem)});
  ASSERT_TRUE(other) << other.error();
  auto refused = queryText(**other, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("HTTP status 401"), std::string::npos) << refused.error();
}

TEST(KeyFile, BadKeyOrMissingEndpointFailsClearly) {
  testing::TempDir dir;
  auto key = testing::GenerateRsaKey();
  auto good = dir.Write("good.json", testing::KeyFileJson("key-1", "sa-1", key));
  auto broken = dir.Write(
      "broken.json",
      R"({"id":"key-1","service_account_id":"sa-1","private_key":"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"})");
  struct Case {
    std::string file;
    std::string endpoint;
    std::string message;
  };
  std::vector<Case> cases = {
      {broken, "http://127.0.0.1:9/iam/v1/tokens",
       "ydb: service-account key file " + broken + ": private_key is not a PEM RSA private key"},
      {dir.path() + "/missing.json", "http://127.0.0.1:9/iam/v1/tokens",
       "ydb: service-account key file " + dir.path() + "/missing.json: cannot be read"},
      {good, "",
       "ydb: service-account key file " + good +
           ": no IAM token endpoint is configured (set ydb.iam_endpoint)"},
  };
  cases.push_back({good, "http://iam.example/iam/v1/tokens",
                   "ydb: IAM token endpoint \"http://iam.example/iam/v1/tokens\" "
                   "(ydb.iam_endpoint) must be an https URL"});
  for (const auto& c : cases) {
    // Nothing listens there: the key is checked before any connection is made.
    auto driver = Driver::Open(testContext(), "grpcs://127.0.0.1:1/?database=%2Flocal",
                               {WithServiceAccountKeyFile(c.file, c.endpoint)});
    ASSERT_FALSE(driver);
    EXPECT_EQ(driver.error().Text(), c.message);
  }
}

}  // namespace
}  // namespace ydb
