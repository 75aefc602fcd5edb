// ydb-lite's calendar, decimal and UUID texts against references that share none of its code
// (abseil's civil time, Boost's decimal floating point and UUID parser) and against the texts and
// encodings YDB itself uses. ydb-lite and the client each have their own; a mistake shared by the
// two would hide in tests that only run one against the other.
#include <absl/time/civil_time.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <random>

#include "tools/ydb-lite/values.h"

namespace tools::ydb_lite {
namespace {

// The range of Date32: YDB's "-144169-01-01" to "148107-12-31".
constexpr int64_t kFirstDay = -53375809;
constexpr int64_t kLastDay = 53375807;

// YDB's text of a date: its calendar has no year 0 (1 BC is "-0001"), years have at least four
// digits, and years after 9999 have no sign. Built from abseil's astronomical year.
std::string ydbText(const absl::CivilDay& day) {
  const int64_t year = day.year() > 0 ? day.year() : day.year() - 1;
  return fmt::format("{}{:04}-{:02}-{:02}", year < 0 ? "-" : "", year < 0 ? -year : year,
                     day.month(), day.day());
}

TEST(TextForms, DatesAgreeWithAnIndependentCalendar) {
  const absl::CivilDay epoch(1970, 1, 1);
  // A step prime to every calendar cycle visits all days of the month and years of the cycles.
  for (int64_t days = kFirstDay; days <= kLastDay; days += 9973) {
    const std::string expected = ydbText(epoch + days);
    ASSERT_EQ(FormatDate(days), expected) << days;
    ASSERT_EQ(ParseDate(expected), days) << expected;
  }
  // Each day around the ends of the range and year 0, which YDB's calendar does not have.
  for (int64_t start :
       {kFirstDay, int64_t{-719528 - 400}, int64_t{2932896 - 400}, kLastDay - 400}) {
    for (int64_t days = start; days <= start + 800 && days <= kLastDay; ++days) {
      const std::string expected = ydbText(epoch + days);
      ASSERT_EQ(FormatDate(days), expected) << days;
      ASSERT_EQ(ParseDate(expected), days) << expected;
    }
  }
}

TEST(TextForms, DatesAsYdbWritesThem) {
  struct Case {
    int64_t days;
    std::string text;
  } cases[] = {
      {kFirstDay, "-144169-01-01"}, {-719529, "-0002-12-31"}, {-719528, "-0001-01-01"},  // 1 BC
      {-719163, "-0001-12-31"},     {-719162, "0001-01-01"},  {0, "1970-01-01"},
      {49672, "2105-12-31"},        {2932896, "9999-12-31"},  {2932897, "10000-01-01"},
      {kLastDay, "148107-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDate(c.days), c.text);
    EXPECT_EQ(ParseDate(c.text), c.days) << c.text;
  }
  // Year 0 does not exist, nor do dates that are not in the calendar.
  for (const char* text : {"0000-01-01", "-0000-12-31", "2023-02-29", "1900-02-29", "2024-13-01"}) {
    EXPECT_FALSE(ParseDate(text)) << text;
  }
  EXPECT_EQ(ParseDate("2000-02-29"), 11016);
  EXPECT_EQ(FormatDatetime(-62135596801), "-0001-12-31T23:59:59Z");
  EXPECT_EQ(FormatTimestamp(-1), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(ParseTimestamp("-0001-12-31T23:59:59.999999Z"), -62135596800000001);
}

namespace mp = boost::multiprecision;
using Exact = mp::number<mp::cpp_dec_float<60>>;

TEST(TextForms, DecimalsAgreeWithDecimalFloatingPoint) {
  std::mt19937_64 random(35);
  for (int scale : {0, 9, 10, 20}) {
    for (int i = 0; i < 2000; ++i) {
      // Up to 35 digits, as Decimal(35,s) holds, with both signs.
      unsigned __int128 cut = 1;
      for (uint64_t digits = random() % 35 + 1; digits > 0; --digits) cut *= 10;
      const auto bits = (static_cast<unsigned __int128>(random()) << 64) | random();
      const auto unscaled = static_cast<__int128>(bits % cut) * (i % 2 ? -1 : 1);
      const std::string expected = Exact(fmt::format("{}e-{}", mp::cpp_int(unscaled).str(), scale))
                                       .str(scale, std::ios::fixed);
      ASSERT_EQ(FormatDecimal(unscaled, scale), expected) << scale;
      ASSERT_EQ(ParseDecimal(expected, scale), unscaled) << expected;
    }
  }
}

// The unscaled values YDB's SDKs put on the wire for these texts.
TEST(TextForms, DecimalsKnownValues) {
  struct Case {
    std::string text;
    int scale;
    __int128 unscaled;
    std::string formatted;
  } cases[] = {
      {"1.5", 9, 1'500'000'000, "1.500000000"},
      {"-1.5", 9, -1'500'000'000, "-1.500000000"},
      {"+0.000000001", 9, 1, "0.000000001"},
      {"-0.000000001", 9, -1, "-0.000000001"},
      {"12", 2, 1200, "12.00"},
      {".5", 1, 5, "0.5"},
      {"-0", 0, 0, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text, c.scale), c.unscaled) << c.text;
    EXPECT_EQ(FormatDecimal(c.unscaled, c.scale), c.formatted);
  }
  for (const char* text : {"", "-", ".", "1e5", "1,5", "0x10", "1.2.3"}) {
    EXPECT_FALSE(ParseDecimal(text, 2)) << text;
  }
}

TEST(TextForms, UuidsAgreeWithBoostUuid) {
  const boost::uuids::string_generator reference;
  std::mt19937_64 random(4122);
  for (int i = 0; i < 200; ++i) {
    const std::string text =
        fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", random() >> 32, random() >> 48,
                    random() >> 48, random() >> 48, random() >> 16);
    const boost::uuids::uuid bytes = reference(text);
    // The wire halves by the rule of YDB's SDKs: "bytes_le" order, two little-endian words.
    const uint8_t le[16] = {bytes.data[3],  bytes.data[2],  bytes.data[1],  bytes.data[0],
                            bytes.data[5],  bytes.data[4],  bytes.data[7],  bytes.data[6],
                            bytes.data[8],  bytes.data[9],  bytes.data[10], bytes.data[11],
                            bytes.data[12], bytes.data[13], bytes.data[14], bytes.data[15]};
    std::array<uint64_t, 2> expected{0, 0};
    for (int b = 0; b < 16; ++b) expected[b / 8] |= static_cast<uint64_t>(le[b]) << (8 * (b % 8));
    ASSERT_EQ(UuidToHalves(text), expected) << text;
    ASSERT_EQ(UuidFromHalves(expected[0], expected[1]), text);
  }
}

// The protocol notes' vector, and RFC 4122's DNS name-space UUID by the same rule.
TEST(TextForms, UuidsKnownValues) {
  struct Case {
    std::string text;
    uint64_t low, high;
  } cases[] = {
      {"00112233-4455-6677-8899-aabbccddeeff", 0x6677445500112233, 0xffeeddccbbaa9988},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", 0x11d19dad6ba7b810, 0xc830d44fc000b480},
      {"00000000-0000-0000-0000-000000000000", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UuidToHalves(c.text), (std::array<uint64_t, 2>{c.low, c.high})) << c.text;
    EXPECT_EQ(UuidFromHalves(c.low, c.high), c.text);
  }
}

}  // namespace
}  // namespace tools::ydb_lite
