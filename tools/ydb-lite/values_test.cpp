/*
 * Pins the value conversions to fixed examples. The first two tests check calendar, interval, UUID
 * and decimal texts against their numeric forms, in both directions where a formatter exists. The
 * other two check the layer above: which storage value a cast yields for a type, and how that
 * value is spelled as SQL text. The tests share no state and need no database.
 */
#include "tools/ydb-lite/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace tools::ydb_lite {
namespace {

TEST(ValuesTest, CalendarConversions) {
  // Dates count days from 1970-01-01. 19724 * 86400 + 11045 seconds for 03:04:05 gives the
  // 1704164645 used below.
  EXPECT_EQ(ParseDate("2024-01-02"), 19724);
  EXPECT_EQ(FormatDate(19724), "2024-01-02");
  EXPECT_EQ(ParseTimestamp("2024-01-02T03:04:05.123456Z"), 1704164645123456);
  EXPECT_EQ(FormatTimestamp(1704164645123456), "2024-01-02T03:04:05.123456Z");
  EXPECT_EQ(FormatDatetime(1704164645), "2024-01-02T03:04:05Z");
  EXPECT_EQ(ParseDate("-144169-01-01"), -53375809);
  EXPECT_EQ(FormatDate(53375807), "148107-12-31");
  // Negative counts round down to the previous day; truncating toward zero would land on
  // 1970-01-01.
  EXPECT_EQ(FormatTimestamp(-1), "1969-12-31T23:59:59.999999Z");
  for (const char* bad : {"2024-02-30", "2023-13-01", "2024-01-02T25:00:00Z", "x", "2024-1-2"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
  EXPECT_EQ(ParseInterval("PT1.5S"), 1'500'000);
  // The sign covers the whole interval: 25 hours are 90,000 seconds, or 90,000,000,000
  // microseconds.
  EXPECT_EQ(ParseInterval("-P1DT1H"), -90'000'000'000);
  EXPECT_EQ(ParseInterval("P1W"), 604'800'000'000);
  // Hours are valid only after the "T" separator.
  EXPECT_FALSE(ParseInterval("P1H"));
}

TEST(ValuesTest, UuidAndDecimalWireForms) {
  auto halves = UuidToHalves("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(halves);
  // The first three groups sit in the low half from the lowest bits up: 00112233, then 4455, then
  // 6677. The last eight bytes are read little-endian, so 88 ends up lowest.
  EXPECT_EQ((*halves)[0], 0x6677445500112233u);
  EXPECT_EQ((*halves)[1], 0xffeeddccbbaa9988u);
  EXPECT_EQ(UuidFromHalves((*halves)[0], (*halves)[1]), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_FALSE(UuidToHalves("00112233-4455-6677-8899-aabbccddeefg"));

  EXPECT_EQ(ParseDecimal("1.5", 9), static_cast<__int128>(1'500'000'000));
  EXPECT_EQ(ParseDecimal("-1.5", 9), -static_cast<__int128>(1'500'000'000));
  EXPECT_EQ(ParseDecimal("0.0000000005", 9), static_cast<__int128>(1));  // rounds half up
  EXPECT_EQ(FormatDecimal(-1'500'000'000, 9), "-1.500000000");
  EXPECT_EQ(FormatDecimal(5, 2), "0.05");
  EXPECT_FALSE(ParseDecimal("1.2.3", 2));
}

TEST(ValuesTest, StorageConversionFollowsCastRules) {
  // Dereferences the parse result unchecked, so the type texts in the table must parse.
  auto type = [](const char* text) { return *Type::Parse(text); };
  struct Case {
    const char* type;
    StorageValue input;
    std::optional<StorageValue> expected;
  };
  // An empty expectation means the cast fails. Numbers that a double would round, such as the
  // largest Uint64 and the 22-digit decimal, are expected as text, while 1.25 is expected as a
  // double.
  const Case cases[] = {
      {"Int8", int64_t{127}, int64_t{127}},
      {"Int8", int64_t{128}, std::nullopt},
      {"Uint32", int64_t{-1}, std::nullopt},
      {"Int32", std::string("42"), int64_t{42}},
      {"Int32", 2.9, int64_t{2}},
      {"Uint64", std::string("18446744073709551615"), std::string("18446744073709551615")},
      {"Bool", std::string("true"), int64_t{1}},
      {"Date", std::string("2024-01-02T10:00:00Z"), std::string("2024-01-02")},
      {"Date", int64_t{19724}, std::string("2024-01-02")},
      {"Timestamp", std::string("2024-01-02 03:04:05"), std::string("2024-01-02T03:04:05.000000Z")},
      {"Uuid", std::string("00112233-4455-6677-8899-AABBCCDDEEFF"),
       std::string("00112233-4455-6677-8899-aabbccddeeff")},
      {"Decimal(22,9)", std::string("1.25"), 1.25},
      {"Decimal(22,9)", std::string("9999999999999.999999999"),
       std::string("9999999999999.999999999")},
      {"Interval", std::string("PT1S"), int64_t{1'000'000}},
      {"Utf8", int64_t{7}, std::string("7")},
      {"TzDate", std::string("2024-01-02"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToStorage(type(c.type), c.input), c.expected) << c.type;
  }
  // A NULL input succeeds and holds NULL, which differs from the empty optional of a failed cast.
  EXPECT_EQ(ToStorage(type("Int32"), StorageValue()), StorageValue());
}

TEST(ValuesTest, SqlLiteralsQuoteText) {
  EXPECT_EQ(SqlLiteral(std::string("it's")), "'it''s'");
  // The decimal point keeps the literal a REAL; a bare 1 would be an integer to SQLite.
  EXPECT_EQ(SqlLiteral(1.0), "1.0");
  // SQLite turns a NaN into NULL and prints infinities as words it cannot read back.
  EXPECT_EQ(SqlLiteral(std::numeric_limits<double>::quiet_NaN()), "'nan'");
  // 9e999 exceeds the double range, so SQLite reads it as infinity.
  EXPECT_EQ(SqlLiteral(-std::numeric_limits<double>::infinity()), "-9e999");
  EXPECT_EQ(SqlLiteral(-0.0), "-0.0");
  EXPECT_EQ(SqlLiteral(Blob{"\x01\xff"}), "X'01ff'");
  EXPECT_EQ(SqlLiteral(StorageValue()), "NULL");
}

}  // namespace
}  // namespace tools::ydb_lite
