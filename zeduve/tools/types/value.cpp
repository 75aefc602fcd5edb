#include "zeduve/tools/types/value.h"

#include <cstdlib>

#include "base/base64.h"

namespace zeduve::tools::types {

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date, for any 64-bit day count that a Time can
// reach (H. Hinnant's civil_from_days).
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

char* twoDigits(char* out, unsigned value) {
  out[0] = static_cast<char>('0' + value / 10);
  out[1] = static_cast<char>('0' + value % 10);
  return out + 2;
}

}  // namespace

size_t FormatRFC3339(const Time& time, char* out) {
  char* p = out;
  const int64_t local = time.unix_seconds + time.offset_seconds;
  // Floor division: times before 1970 belong to the day that starts before them.
  int64_t days = local / 86400;
  int64_t second_of_day = local % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  // Years before 1 keep four digits after their sign ("-0001"), as wide dates are written.
  if (year < 0) *p++ = '-';
  uint64_t magnitude = year < 0 ? -static_cast<uint64_t>(year) : static_cast<uint64_t>(year);
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  for (int pad = n; pad < 4; ++pad) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  *p++ = '-';
  p = twoDigits(p, month);
  *p++ = '-';
  p = twoDigits(p, day);
  *p++ = 'T';
  const auto sod = static_cast<unsigned>(second_of_day);
  p = twoDigits(p, sod / 3600);
  *p++ = ':';
  p = twoDigits(p, sod / 60 % 60);
  *p++ = ':';
  p = twoDigits(p, sod % 60);
  if (time.nanos != 0) {
    // Nine digits, without the zeros at the end.
    uint32_t fraction = time.nanos;
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    *p++ = '.';
    for (int i = width - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    p += width;
  }
  if (time.offset_seconds == 0) {
    *p++ = 'Z';
  } else {
    *p++ = time.offset_seconds < 0 ? '-' : '+';
    const unsigned minutes = static_cast<unsigned>(std::abs(time.offset_seconds)) / 60;
    p = twoDigits(p, minutes / 60);
    *p++ = ':';
    p = twoDigits(p, minutes % 60);
  }
  return static_cast<size_t>(p - out);
}

std::string FormatRFC3339(const Time& time) {
  char text[kMaxRFC3339Size];
  return std::string(text, FormatRFC3339(time, text));
}

// The text needs no escaping: it is copied into the output between quotes, without a string of
// its own.
void JsonWrite(json::Writer& w, const Time& time) {
  char quoted[kMaxRFC3339Size + 2];
  quoted[0] = '"';
  const size_t size = FormatRFC3339(time, quoted + 1);
  quoted[size + 1] = '"';
  w.Raw(std::string_view(quoted, size + 2));
}

void JsonWrite(json::Writer& w, const JsonRows& rows) { w.Raw(rows.text); }

void JsonWrite(json::Writer& w, const Bytes& bytes) { w.String(base::Base64Encode(bytes.data)); }

void JsonWrite(json::Writer& w, const Value& value) {
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          w.Null();
        } else {
          json::Write(w, v);
        }
      },
      value);
}

}  // namespace zeduve::tools::types
