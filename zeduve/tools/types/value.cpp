/*
 * Turns row values into JSON. The date and time are computed from local seconds and written into a
 * caller's buffer; the string and JSON forms of a time both build on that one function. A Value is
 * written by the type it holds.
 */
#include "zeduve/tools/types/value.h"

#include <cstdlib>

#include "base/base64.h"
#include "base/civil_time.h"

namespace zeduve::tools::types {

size_t FormatRFC3339(const Time& time, char* out) {
  char* p = out;
  const int64_t local = time.unix_seconds + time.offset_seconds;
  // Times before 1970 belong to the day that starts before them.
  const int64_t days = base::FloorDiv(local, 86400);
  // A local time of -1 gives day -1 and second 86399, which is 23:59:59.
  const int64_t second_of_day = local - days * 86400;
  p += base::WriteDate(base::CivilFromDays(days), p);
  *p++ = 'T';
  const auto sod = static_cast<unsigned>(second_of_day);
  p = base::WriteTwoDigits(p, sod / 3600);
  *p++ = ':';
  p = base::WriteTwoDigits(p, sod / 60 % 60);
  *p++ = ':';
  p = base::WriteTwoDigits(p, sod % 60);
  if (time.nanos != 0) {
    // Nine digits, without the zeros at the end.
    uint32_t fraction = time.nanos;
    // 500000000 becomes 5 with width 1. The check for zero above keeps this loop from running
    // forever.
    int width = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --width;
    }
    *p++ = '.';
    // Filled from the right so that leading zeros appear: 1 gives 000000001.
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
    // The sign is already written; odd seconds of the offset are dropped.
    const unsigned minutes = static_cast<unsigned>(std::abs(time.offset_seconds)) / 60;
    p = base::WriteTwoDigits(p, minutes / 60);
    *p++ = ':';
    p = base::WriteTwoDigits(p, minutes % 60);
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
  // Two more bytes for the quotes.
  char quoted[kMaxRFC3339Size + 2];
  quoted[0] = '"';
  const size_t size = FormatRFC3339(time, quoted + 1);
  quoted[size + 1] = '"';
  w.Raw(std::string_view(quoted, size + 2));
}

void JsonWrite(json::Writer& w, const JsonRows& rows) { w.RawPieces(rows.pieces); }

void JsonWrite(json::Writer& w, const Bytes& bytes) { w.String(base::Base64Encode(bytes.data)); }

// The branch is chosen at compile time for each alternative, so a type added to Value needs a
// json::Write that accepts it.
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
