/*
 * Produces the value and time pieces of a log line, appending them to the caller's string. A value
 * is scanned byte by byte first; if a byte falls outside the bare set, the value is quoted in a
 * second walk that advances by whole UTF-8 sequences. Both time layouts read their calendar fields
 * from one per-thread cache of the last converted second.
 */
#include "zeduve/tools/log_text.h"

#include <fmt/format.h>

#include <ctime>

namespace zeduve::tools {
namespace {

bool isBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// The length of the valid UTF-8 sequence starting at `s[i]`, or 0 when it is not valid.
size_t utf8SequenceLength(std::string_view s, size_t i, uint32_t& code_point) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char lead = byte(i);
  size_t length;
  // The smallest code point that needs this length; a smaller result is an overlong encoding and
  // is rejected below.
  uint32_t min;
  // Leads 0xC0 and 0xC1 could only encode ASCII the long way, and those above 0xF4 would pass
  // 0x10FFFF, so neither is accepted.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which would otherwise read past the end of a truncated sequence.
  if (i + length > s.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    // Continuation bytes have the form 10xxxxxx and add six bits each: C2 85 starts as 0x02 and
    // becomes 0x02 << 6 | 0x05 = 0x85.
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(i + k) & 0x3F);
  }
  // Surrogates, 0xD800 to 0xDFFF, are not characters in valid UTF-8.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

void appendQuoted(std::string& out, std::string_view value) {
  out += '"';
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          // The remaining control bytes get two hex digits, so a NUL becomes \x00.
          if (c < 0x20 || c == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    uint32_t code_point = 0;
    const size_t length = utf8SequenceLength(value, i, code_point);
    // Only this one byte is escaped and the next is judged afresh, so the byte 0xFF followed by
    // "bad" gives \xffbad.
    if (length == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
      ++i;
    } else if (code_point < 0xA0) {
      // C1 control characters are not printable either.
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", code_point);
      i += length;
    } else {
      out.append(value.substr(i, length));
      i += length;
    }
  }
  out += '"';
}

struct LocalSecond {
  std::time_t second = -1;
  std::tm tm{};
};

// localtime_r is the slow part of a record line; records mostly share their second.
const std::tm& localTm(std::chrono::system_clock::time_point time) {
  // One cache per thread needs no lock. The returned reference stays good until the same thread
  // asks for a different second.
  thread_local LocalSecond cache;
  const std::time_t second = std::chrono::system_clock::to_time_t(time);
  if (second != cache.second) {
    localtime_r(&second, &cache.tm);
    cache.second = second;
  }
  return cache.tm;
}

}  // namespace

bool IsBareLogValue(std::string_view value) {
  for (char c : value) {
    // Bytes of 0x80 and above match none of the ranges, so non-ASCII text ends up quoted even when
    // it is printable.
    if (!isBareChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

void AppendLogValue(std::string& out, std::string_view value) {
  // A space or an equals sign forces quotes, which keeps key=value pairs separable.
  if (IsBareLogValue(value)) {
    out.append(value);
  } else {
    appendQuoted(out, value);
  }
}

void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point time) {
  const std::tm& tm = localTm(time);
  // tm_year counts from 1900 and tm_mon from 0.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void AppendLocalTimeRfc3339(std::string& out, std::chrono::system_clock::time_point time) {
  const std::tm& tm = localTm(time);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  // Any zone whose offset is zero at that moment gets "Z", not only UTC.
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is split off first so both parts divide as positives: -12600 gives 3 and 210 % 60 =
    // 30, written -03:30.
    const long magnitude = offset < 0 ? -offset : offset;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+',
                   magnitude / 3600, magnitude / 60 % 60);
  }
}

}  // namespace zeduve::tools
