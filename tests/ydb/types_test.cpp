// Every YDB type through the client against ydb-lite: values, type texts and table descriptions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/testing/matchers.h"
#include "ydb/query.h"
#include "ydb/sql.h"
#include "ydb/table.h"
#include "ydb/testing/lite_fixture.h"

namespace ydb {
namespace {

using base::testing::IsOk;
using testing::LiteTest;
using testing::queryText;
using testing::statusOf;
using testing::testContext;

// One column of `all_types` with its expected type text and the expected `ToString` of its value
// in rows 1 and 2. Row 3 is NULL in each of these columns, so it needs no field here.
struct TypeCase {
  std::string column;
  std::string type_text;
  std::string first;   // row 1 as text
  std::string second;  // row 2 as text
};

// The order here must be the column order of the CREATE TABLE below, because the describe test
// compares column `i + 1` with case `i`; the extra one is `id`. A new type needs a case, a column
// in the CREATE, a name in the UPSERT list and a value in each of its three rows.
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

// Both tests over `all_types` call this, and whichever runs first creates and fills the table; for
// the other the call does nothing. The table therefore has to outlive the test that made it. An
// ASSERT inside the lambda leaves only the lambda, and the flag then counts as done, so a failed
// creation is not tried again.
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
    ASSERT_THAT(created, IsOk());
    // Row 1 mostly holds the largest values, row 2 the smallest or negative ones, row 3 only
    // NULLs. Literals need not look like the expected texts: Interval("PT1.5S") is expected back
    // as 1500000 microseconds, Interval64("P1D") as 86400000000, and Decimal("1.5", 22, 9) as
    // 1.500000000 with its scale filled up.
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
    ASSERT_THAT(upserted, IsOk());
  });
}

// Checks each column three ways: its name and type text, the text of its values, and for chosen
// types the exact value that `Scan` stores.
TEST_F(LiteTest, EveryTypeRoundTripsWithItsTypeText) {
  createTypesTable(*driver_);
  auto connector = Connector::New(driver_);
  ASSERT_TRUE(connector);
  auto db = Db::Open(**connector);
  std::string select = "SELECT id";
  // The column list is built from the cases, so result column `i + 1` belongs to case `i` whatever
  // the order in the table.
  for (const auto& c : typeCases()) select += ", " + c.column;
  // Sorting by `id` is what lets `all[0]`, `all[1]` and `all[2]` below stand for rows 1, 2 and 3.
  auto rows = db->Query(testContext(), select + " FROM all_types ORDER BY id");
  ASSERT_THAT(rows, IsOk());
  auto& r = **rows;
  auto names = r.Columns();
  auto types = r.ColumnTypes();
  // This has to be an ASSERT, since the loop below indexes `names` and `types` by case.
  ASSERT_EQ(names.size(), typeCases().size() + 1);
  EXPECT_EQ(types[0], "Int32");
  for (size_t i = 0; i < typeCases().size(); ++i) {
    EXPECT_EQ(names[i + 1], typeCases()[i].column);
    EXPECT_EQ(types[i + 1], typeCases()[i].type_text) << typeCases()[i].column;
  }
  // The rows are copied out first, so that the checks below can go through them by column and
  // return to single values later.
  std::vector<std::vector<Value>> all;
  while (r.Next()) all.push_back(r.Values());
  // Checked before the row count, so that a read that broke off is reported with its own error and
  // not as a wrong number of rows.
  ASSERT_THAT(r.Err(), IsOk());
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 0; i < typeCases().size(); ++i) {
    const auto& c = typeCases()[i];
    EXPECT_EQ(all[0][i + 1].ToString(), c.first) << c.column;
    EXPECT_EQ(all[1][i + 1].ToString(), c.second) << c.column;
    EXPECT_TRUE(all[2][i + 1].IsNull()) << c.column;
  }

  // Exact values behind the texts.
  auto column = [&](const std::string& name) {
    // Finds the position among all result columns, with `id` already counted, so the index is used
    // on a row without adding one.
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    // An unknown name fails the test but still returns a valid index, that of `id`, so the lookup
    // in the row stays in range.
    ADD_FAILURE() << name;
    return size_t{0};
  };
  Decimal dec;
  // `Scan` returns an error that is false on success, hence ASSERT_FALSE here and below.
  ASSERT_FALSE(Scan(all[0][column("dec")], &dec));
  // Builds 10^35, which fits in a signed 128-bit integer (up to about 1.7 * 10^38). Less one it is
  // 35 nines, the unscaled form of 25 nines before the point and 10 after it, the largest
  // Decimal(35,10).
  __int128 max35 = 1;
  for (int i = 0; i < 35; ++i) max35 *= 10;
  EXPECT_TRUE(dec.unscaled == max35 - 1);
  EXPECT_EQ(dec.precision, 35u);
  EXPECT_EQ(dec.scale, 10u);
  ASSERT_FALSE(Scan(all[1][column("dec")], &dec));
  EXPECT_TRUE(dec.unscaled == -(max35 - 1));
  Uuid uuid;
  ASSERT_FALSE(Scan(all[0][column("uu")], &uuid));
  // The bytes are expected in the order of the text, with no swapping inside the first three
  // groups.
  EXPECT_EQ(uuid.bytes, (std::array<uint8_t, 16>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}));
  TimePoint ts;
  ASSERT_FALSE(Scan(all[0][column("ts")], &ts));
  // 2024-01-02 is day 19724 since 1970, so 19724 * 86400 + 11045 seconds for 03:04:05 gives
  // 1704164645, and the fraction adds 123456 microseconds.
  EXPECT_EQ(ts.time_since_epoch().count(), 1704164645123456);
  ASSERT_FALSE(Scan(all[1][column("d32")], &ts));
  // A Date32 scans into a time point at midnight UTC. From 1900-01-01 to 1970 there are 70 * 365 +
  // 17 leap days = 25567 days, so the count is negative.
  EXPECT_EQ(ts.time_since_epoch().count(), -25567LL * 86400 * 1000000);
  std::chrono::microseconds iv;
  ASSERT_FALSE(Scan(all[1][column("iv")], &iv));
  EXPECT_EQ(iv.count(), -1500000);
  uint64_t u64 = 0;
  ASSERT_FALSE(Scan(all[0][column("u64")], &u64));
  EXPECT_EQ(u64, UINT64_MAX);
  // Starts with a value, so the check below passes only if scanning a NULL really empties the
  // optional.
  std::optional<int32_t> absent = 1;
  ASSERT_FALSE(Scan(all[2][column("i32")], &absent));
  EXPECT_FALSE(absent);
  std::string tz;
  ASSERT_FALSE(Scan(all[0][column("tzts")], &tz));
  EXPECT_EQ(tz, "2020-09-22T15:00:00.123456,Europe/Moscow");
  EXPECT_FALSE(r.Close());
  EXPECT_FALSE(db->Close());
}

// Reads the same table through the table service and expects the type texts that the query result
// gave, then describes a table that does not exist.
TEST_F(LiteTest, DescribeTableGivesColumnsAndTypeTexts) {
  createTypesTable(*driver_);
  TableDescription description;
  // The session belongs to the callback, so the description is moved out to be checked afterwards.
  // A failed describe is returned from the callback and so reaches `err`.
  auto err = driver_->Table().Do(testContext(), [&](const base::Context& ctx, TableSession& s) {
    auto d = s.DescribeTable(ctx, "/local/all_types");
    if (!d) return d.error();
    description = std::move(*d);
    return base::Error();
  });
  ASSERT_THAT(err, IsOk());
  EXPECT_EQ(description.name, "all_types");
  EXPECT_EQ(description.primary_key, std::vector<std::string>{"id"});
  ASSERT_EQ(description.columns.size(), typeCases().size() + 1);
  EXPECT_EQ(description.columns[0].name, "id");
  // A NOT NULL column has the bare type, while the nullable ones are wrapped in Optional<...>.
  EXPECT_EQ(description.columns[0].TypeText(), "Int32");
  for (size_t i = 0; i < typeCases().size(); ++i) {
    EXPECT_EQ(description.columns[i + 1].name, typeCases()[i].column);
    EXPECT_EQ(description.columns[i + 1].TypeText(), typeCases()[i].type_text);
  }

  // The failing call uses a session of its own, outside `Do`, so the error is examined just as
  // `DescribeTable` returned it.
  auto session = driver_->Table().CreateSession(testContext());
  ASSERT_THAT(session, IsOk());
  auto missing = (*session)->DescribeTable(testContext(), "no_such_table");
  ASSERT_FALSE(missing);
  // A nonzero status shows that the error carries a YDB status code.
  EXPECT_NE(statusOf(missing.error()), 0) << missing.error();
  EXPECT_FALSE((*session)->Close(testContext()));
}

TEST_F(LiteTest, FloatNanAndInfinitiesScanAsTheirDoubles) {
  // IF NOT EXISTS and UPSERT let this run again on a database that already has the table. `f` is
  // nullable and `d` is not, so the two columns cover scanning into an optional and into a plain
  // double.
  auto written = queryText(*driver_, R"(
      CREATE TABLE IF NOT EXISTS float_specials (id Int32 NOT NULL, f Float, d Double NOT NULL,
        PRIMARY KEY (id));
      UPSERT INTO float_specials (id, f, d) VALUES
        (1, Float("nan"), Double("nan")), (2, Float("inf"), CAST("inf" AS Double)),
        (3, Float("-inf"), Double("-inf")), (4, Float("-0"), Double("-0")), (5, NULL, 0.5))");
  ASSERT_THAT(written, IsOk());
  struct Case {
    const char* text;  // Value::ToString of both columns; "NULL" only in the nullable one
    double value;
  };
  // In order of `id`, because the loop takes one row per case. The last case expects NULL in `f`
  // and 0.5 in `d`.
  const Case cases[] = {
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
      {"-0", -0.0},
      {"NULL", 0.5},
  };
  auto session = driver_->Query().CreateSession(testContext());
  ASSERT_THAT(session, IsOk());
  auto result = (*session)->Execute(testContext(), "SELECT f, d FROM float_specials ORDER BY id");
  ASSERT_THAT(result, IsOk());
  auto& r = **result;
  ASSERT_TRUE(*r.NextResultSet());
  for (const auto& c : cases) {
    ASSERT_TRUE(*r.NextRow()) << c.text;
    // Declared inside the loop so that each row starts with an empty optional and a value from the
    // row before cannot pass for this one.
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
      // NaN is unequal even to itself, so `==` cannot check it, and -0.0 == 0.0 is true, so only
      // `signbit` notices a lost sign.
      return std::isnan(c.value) ? std::isnan(got)
                                 : got == c.value && std::signbit(got) == std::signbit(c.value);
    };
    EXPECT_TRUE(same(*f)) << c.text << ": Float " << *f;
    EXPECT_TRUE(same(d)) << c.text << ": Double " << d;
    EXPECT_EQ(r.row()[1].ToString(), c.text);
  }
  // No sixth row may follow the five cases.
  EXPECT_FALSE(*r.NextRow());
  EXPECT_FALSE(r.Close());
}

}  // namespace
}  // namespace ydb
