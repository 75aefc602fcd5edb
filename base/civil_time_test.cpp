// The calendar against an independent one (abseil's civil time), over the whole range of the wide
// date types, and the text form of years at its edges.
#include "base/civil_time.h"

#include <absl/time/civil_time.h>
#include <gtest/gtest.h>

namespace base {
namespace {

// The range of Date32: 144169 BC (astronomical year -144168) to 148107 AD.
constexpr int64_t kFirstDay = -53375809;
constexpr int64_t kLastDay = 53375807;

TEST(CivilTimeTest, AgreesWithAnIndependentCalendar) {
  const absl::CivilDay epoch(1970, 1, 1);
  for (int64_t days = kFirstDay; days <= kLastDay; days += 9973) {
    const absl::CivilDay expected = epoch + days;
    const CivilDate date = CivilFromDays(days);
    ASSERT_EQ(date, (CivilDate{expected.year(), static_cast<unsigned>(expected.month()),
                               static_cast<unsigned>(expected.day())}))
        << days;
    ASSERT_EQ(DaysFromCivil(date), days);
  }
}

TEST(CivilTimeTest, DatesAreWrittenAsIso8601WithExpandedYears) {
  struct Case {
    int64_t days;
    std::string text;
  } cases[] = {
      {kFirstDay, "-144168-01-01"}, {-719529, "-0001-12-31"},  // 2 BC
      {-719528, "0000-01-01"},                                 // 1 BC
      {-719162, "0001-01-01"},      {-25567, "1900-01-01"},   {0, "1970-01-01"},
      {19905, "2024-07-01"},        {2932896, "9999-12-31"},  {2932897, "+10000-01-01"},
      {kLastDay, "+148107-12-31"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDate(CivilFromDays(c.days)), c.text) << c.days;
    EXPECT_EQ(DaysFromCivil(CivilFromDays(c.days)), c.days);
  }
  char longest[kMaxDateSize];
  EXPECT_LE(WriteDate({INT64_MIN, 12, 31}, longest), kMaxDateSize);
}

}  // namespace
}  // namespace base
