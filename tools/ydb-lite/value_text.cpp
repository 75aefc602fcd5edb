/*
 * Converts dates, timestamps, intervals, UUIDs and decimals between their texts and integers.
 * Calendar arithmetic goes through daysFromCivil and civilFromDays, which count a year 0, while
 * parseDatePart and FormatDate shift the years at the border because the texts have none.
 * ParseDate rests on ParseTimestamp, and FormatTimestamp on FormatDatetime and FormatDate, so the
 * grammar and the layout of a date exist once. The parsers trim their input and report failure
 * through an empty optional.
 */
#include "tools/ydb-lite/value_text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "base/hex.h"

namespace tools::ydb_lite {

using namespace detail;  // the shared helpers of value_text.h

namespace {

// The year counts 0 as the one before year 1, so 0 here is the text year -1.
struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Lets the year begin in March, so that a leap day comes last, and counts eras of 400 years with
// 146097 days. 719468 is the distance from 0000-03-01 to 1970-01-01. For 1970-01-01 y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 lands in era -1 with yoe
  // 399, so yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 is the number of days before a month counted from March: 0 for March, 31
  // for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, with the same March-based years and eras.
Civil civilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters for day 146096 alone,
  // the leap day that closes an era: it gives 145999 / 365 = 399, where 146000 would give year
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they get one year added back.
  return {y + (m <= 2), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be within 1..12, as it indexes the table.
unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `width` digits at `pos`.
bool readDigits(std::string_view s, size_t& pos, size_t width, int64_t& out) {
  // A failed read leaves pos where it was, though out may already hold some of the digits.
  if (pos + width > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < width; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  pos += width;
  return true;
}

// The width counts digits only, with the zeros placed after the sign: -44 at width 4 becomes
// "-0044".
std::string pad(int64_t value, int width) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), '0');
  return value < 0 ? "-" + digits : digits;
}

// Parses "[-]YYYY-MM-DD" at the start of `s`; `pos` ends after it.
std::optional<int64_t> parseDatePart(std::string_view s, size_t& pos) {
  bool negative = false;
  if (pos < s.size() && s[pos] == '-') {
    negative = true;
    ++pos;
  }
  size_t digits = 0;
  while (pos + digits < s.size() && std::isdigit(static_cast<unsigned char>(s[pos + digits]))) {
    ++digits;
  }
  // The year takes 4 to 6 digits, counted beforehand because readDigits needs a fixed width.
  if (digits < 4 || digits > 6) return std::nullopt;
  int64_t year = 0, month = 0, day = 0;
  if (!readDigits(s, pos, digits, year)) return std::nullopt;
  // YDB's calendar has no year 0: year -1 directly precedes year 1.
  if (year == 0) return std::nullopt;
  // Text year -1 becomes 0 and -2 becomes -1, which keeps the leap year rule and the day count
  // regular. FormatDate reverses this.
  if (negative) year = 1 - year;
  if (pos >= s.size() || s[pos++] != '-' || !readDigits(s, pos, 2, month)) return std::nullopt;
  if (pos >= s.size() || s[pos++] != '-' || !readDigits(s, pos, 2, day)) return std::nullopt;
  // The month is checked before daysInMonth is reached, which relies on it.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

}  // namespace

// Takes any text ParseTimestamp takes and drops the time of day. Rounding down keeps times before
// 1970 on their own day: "1969-12-31T12:00" is -43200000000 microseconds and gives day -1, where
// plain division would give 0.
std::optional<int64_t> ParseDate(std::string_view text) {
  auto micros = ParseTimestamp(text);
  if (!micros) return std::nullopt;
  return floorDiv(*micros, kSecondsPerDay * kMicrosPerSecond);
}

// A date alone means midnight, and the seconds, the fraction and the final 'Z' may be left out.
// Offsets such as "+03:00" are not read, so they remain as leftovers and fail the check at the
// end.
std::optional<int64_t> ParseTimestamp(std::string_view text) {
  text = trim(text);
  size_t pos = 0;
  auto days = parseDatePart(text, pos);
  if (!days) return std::nullopt;
  int64_t micros = *days * kSecondsPerDay * kMicrosPerSecond;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == ' ')) {
    ++pos;
    int64_t hour = 0, minute = 0, second = 0;
    if (!readDigits(text, pos, 2, hour) || pos >= text.size() || text[pos++] != ':' ||
        !readDigits(text, pos, 2, minute)) {
      return std::nullopt;
    }
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!readDigits(text, pos, 2, second)) return std::nullopt;
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    int64_t fraction = 0;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      int digits = 0;
      while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
        // Digits after the sixth are dropped, not rounded: ".1234567" gives 123456.
        if (digits < 6) fraction = fraction * 10 + (text[pos] - '0');
        ++digits;
        ++pos;
      }
      if (digits == 0) return std::nullopt;
      // Scales a short fraction up to microseconds: ".5" is read as 5 and becomes 500000.
      for (int i = std::min(digits, 6); i < 6; ++i) fraction *= 10;
    }
    micros += ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + fraction;
  }
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  if (pos != text.size()) return std::nullopt;
  return micros;
}

// A plain integer is taken as microseconds. Otherwise the text is a sum of amounts with units:
// "P1DT2H" is 86400 + 7200 seconds, or 93600000000 microseconds.
std::optional<int64_t> ParseInterval(std::string_view text) {
  text = trim(text);
  if (auto plain = parseInt64(text)) return plain;
  bool negative = false;
  size_t pos = 0;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  if (pos >= text.size() || text[pos++] != 'P') return std::nullopt;
  bool in_time = false;
  // Tells "P" and "PT", which name no amount at all, from a zero interval such as "PT0S".
  bool any = false;
  long double total = 0;
  while (pos < text.size()) {
    if (text[pos] == 'T') {
      in_time = true;
      ++pos;
      continue;
    }
    size_t start = pos;
    while (pos < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[pos])) || text[pos] == '.')) {
      ++pos;
    }
    // Refuses a unit without a number and a number without a unit.
    if (start == pos || pos >= text.size()) return std::nullopt;
    long double number =
        std::strtold(std::string(text.substr(start, pos - start)).c_str(), nullptr);
    char unit = text[pos++];
    long double seconds = 0;
    // 'M' counts only after the 'T', as minutes; before it, it would mean months, which have no
    // fixed length.
    if (!in_time && unit == 'W') {
      seconds = 7 * 86400.0L;
    } else if (!in_time && unit == 'D') {
      seconds = 86400.0L;
    } else if (in_time && unit == 'H') {
      seconds = 3600.0L;
    } else if (in_time && unit == 'M') {
      seconds = 60.0L;
    } else if (in_time && unit == 'S') {
      seconds = 1.0L;
    } else {
      return std::nullopt;
    }
    total += number * seconds * kMicrosPerSecond;
    any = true;
  }
  if (!any) return std::nullopt;
  // Rounds to the nearest microsecond, so that the small binary error of an amount like "0.1" does
  // not cost one.
  auto micros = static_cast<int64_t>(std::llroundl(total));
  return negative ? -micros : micros;
}

std::string FormatDate(int64_t days) {
  Civil c = civilFromDays(days);
  return pad(c.year > 0 ? c.year : c.year - 1, 4) + "-" + pad(c.month, 2) + "-" + pad(c.day, 2);
}

std::string FormatDatetime(int64_t seconds) {
  // Rounding down keeps rest within 0..86399 before 1970 too: second -1 is day -1 with rest 86399,
  // printed as "1969-12-31T23:59:59Z".
  int64_t days = floorDiv(seconds, kSecondsPerDay);
  int64_t rest = seconds - days * kSecondsPerDay;
  return FormatDate(days) + "T" + pad(rest / 3600, 2) + ":" + pad(rest / 60 % 60, 2) + ":" +
         pad(rest % 60, 2) + "Z";
}

std::string FormatTimestamp(int64_t micros) {
  int64_t seconds = floorDiv(micros, kMicrosPerSecond);
  int64_t fraction = micros - seconds * kMicrosPerSecond;
  std::string text = FormatDatetime(seconds);
  // Takes the 'Z' off so that the fraction can go in front of it.
  text.pop_back();
  return text + "." + pad(fraction, 6) + "Z";
}

std::optional<std::array<uint64_t, 2>> UuidToHalves(std::string_view text) {
  text = trim(text);
  if (text.size() != 36) return std::nullopt;
  uint8_t bytes[16];
  size_t b = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    // The groups have even lengths, so a pair of digits never spans a dash and i + 1 stays below
    // 36.
    const int hi = base::HexDigitValue(text[i]), lo = base::HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[b++] = static_cast<uint8_t>(hi * 16 + lo);
    ++i;
  }
  // YDB keeps UUIDs in the little-endian "bytes_le" order of the first three groups.
  uint8_t le[16] = {bytes[3], bytes[2], bytes[1], bytes[0], bytes[5], bytes[4], bytes[7], bytes[6]};
  for (int i = 8; i < 16; ++i) le[i] = bytes[i];
  std::array<uint64_t, 2> halves{0, 0};
  // The byte with the lowest index ends up least significant. For a UUID that starts with
  // "00112233", le[0] is 0x33 and becomes the low byte of the first half.
  for (int i = 7; i >= 0; --i) halves[0] = (halves[0] << 8) | le[i];
  for (int i = 15; i >= 8; --i) halves[1] = (halves[1] << 8) | le[i];
  return halves;
}

std::string UuidFromHalves(uint64_t low, uint64_t high) {
  uint8_t le[16];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(low >> (8 * i));
  for (int i = 0; i < 8; ++i) le[8 + i] = static_cast<uint8_t>(high >> (8 * i));
  // Reversing the first three groups is its own inverse, so this is the same shuffle as in
  // UuidToHalves.
  const uint8_t bytes[16] = {le[3], le[2], le[1],  le[0],  le[5],  le[4],  le[7],  le[6],
                             le[8], le[9], le[10], le[11], le[12], le[13], le[14], le[15]};
  std::string text;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += base::kLowerHexDigits[bytes[i] >> 4];
    text += base::kLowerHexDigits[bytes[i] & 15];
  }
  return text;
}

// Gives the value times 10^scale, rounding halves away from zero because the sign is applied last.
// "1.256" at scale 2 collects 125, then the 6 sets round_up and the result is 126; "-1.255" gives
// -126.
std::optional<__int128> ParseDecimal(std::string_view text, int scale) {
  text = trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  __int128 value = 0;
  // -1 means that no point has been seen; after it, this counts the fraction digits taken.
  int fraction_digits = -1;
  bool round_up = false;
  bool any = false;
  for (char c : text) {
    if (c == '.') {
      if (fraction_digits >= 0) return std::nullopt;
      fraction_digits = 0;
      continue;
    }
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    any = true;
    if (fraction_digits >= 0) {
      if (fraction_digits == scale) {
        // Only the first digit past the scale decides the rounding. Moving the count to scale + 1
        // makes the loop skip the digits after it, though they must still be digits.
        round_up = c >= '5';
        fraction_digits = scale + 1;
        continue;
      }
      if (fraction_digits > scale) continue;
      ++fraction_digits;
    }
    // Tested before multiplying: ten times 2^120 still fits into the signed 128 bits.
    if (value > (static_cast<__int128>(1) << 120)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (!any) return std::nullopt;
  for (int i = std::max(fraction_digits, 0); i < scale; ++i) value *= 10;
  if (round_up) ++value;
  return negative ? -value : value;
}

std::string FormatDecimal(__int128 unscaled, int scale) {
  bool negative = unscaled < 0;
  // Negating as unsigned is defined even for the lowest 128-bit value, whose positive counterpart
  // has no signed form.
  auto magnitude = negative ? -static_cast<unsigned __int128>(unscaled)
                            : static_cast<unsigned __int128>(unscaled);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  if (scale > 0) {
    // Makes sure a digit stands before the point: 5 at scale 2 turns into "005" and then "0.05".
    if (static_cast<int>(digits.size()) <= scale) {
      digits.insert(0, scale - digits.size() + 1, '0');
    }
    // A character, not a text: g++ 12 at -O3 misreads a text insert as an overlapping copy.
    digits.insert(digits.size() - scale, 1, '.');
  }
  if (negative) digits.insert(0, 1, '-');
  return digits;
}

}  // namespace tools::ydb_lite
