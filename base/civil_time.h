// The proleptic Gregorian calendar over 64-bit day counts, and the one text form of dates that
// this service writes.
//
// Dates are written as ISO 8601 dates: years 0000 to 9999 with four digits, years outside that
// range in the expanded form, a sign and at least four digits ("-0001-12-31", "+10000-01-01").
// Years are counted astronomically, as ISO 8601 counts them: year 0 is 1 BC, year -1 is 2 BC.
// The wide date types reach from about 144,000 BC to 148,000 AD, so everything here works on
// 64-bit counts; nothing is limited to the range of std::chrono::year.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The date `days` days after 1970-01-01 (before it when negative).
CivilDate CivilFromDays(int64_t days);
// Days from 1970-01-01 to `date`; the inverse of CivilFromDays for valid dates.
int64_t DaysFromCivil(const CivilDate& date);

// Floor division: a negative count of seconds belongs to the day that starts before it.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Writes `value` (0..99) as two digits at `out`; returns the end of what it wrote.
inline char* WriteTwoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

// The longest text WriteDate writes.
inline constexpr size_t kMaxDateSize = 27;

// Writes "YYYY-MM-DD" (expanded years as above) at `out`; returns the number of characters.
size_t WriteDate(const CivilDate& date, char* out);
std::string FormatDate(const CivilDate& date);

}  // namespace base
