/*
 * Converts between day counts and calendar dates with integer arithmetic, and writes dates as
 * text.
 */
#include "base/civil_time.h"

namespace base {

// H. Hinnant's days_from_civil and civil_from_days, over 400-year eras.
CivilDate CivilFromDays(int64_t days) {
  // Counts from 0000-03-01 instead of 1970-01-01. With years that start in March, the leap day is
  // the last day of its year.
  days += 719468;
  // Rounds down for negative counts too, so `doe` stays within 0 to 146096: day -1 belongs to era
  // -1.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March. Day 0 gives era 4, yoe 369, doy 306 and mp 10: January 1, and the year 369
  // + 1600 + 1 = 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  CivilDate date;
  date.day = doy - (153 * mp + 2) / 5 + 1;
  date.month = mp < 10 ? mp + 3 : mp - 9;
  date.year = static_cast<int64_t>(yoe) + era * 400 + (date.month <= 2);
  return date;
}

int64_t DaysFromCivil(const CivilDate& date) {
  const int64_t y = date.year - (date.month <= 2);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy =
      (153 * (date.month > 2 ? date.month - 3 : date.month + 9) + 2) / 5 + date.day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

size_t WriteDate(const CivilDate& date, char* out) {
  char* p = out;
  if (date.year < 0) {
    *p++ = '-';
  } else if (date.year > 9999) {
    *p++ = '+';
  }
  // Negated as unsigned, because -INT64_MIN does not fit int64_t.
  uint64_t magnitude =
      date.year < 0 ? -static_cast<uint64_t>(date.year) : static_cast<uint64_t>(date.year);
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  // Pads the digits without the sign: year -1 becomes "-0001".
  for (int pad = n; pad < 4; ++pad) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  *p++ = '-';
  p = WriteTwoDigits(p, date.month);
  *p++ = '-';
  p = WriteTwoDigits(p, date.day);
  return static_cast<size_t>(p - out);
}

std::string FormatDate(const CivilDate& date) {
  char text[kMaxDateSize];
  return std::string(text, WriteDate(date, text));
}

}  // namespace base
