// The text forms of ydb-lite's values that SQLite has no type for: dates, date-times and
// timestamps as ISO texts, intervals as ISO 8601 durations (or plain microseconds), UUIDs in their
// canonical text, decimals as unscaled 128-bit integers. The storage of values.h keeps values in
// these forms; the coding between SQLite and protobuf lives there, the texts here.
#pragma once

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tools::ydb_lite {

// Calendar (proleptic Gregorian, UTC, no year 0).
std::optional<int64_t> ParseDate(std::string_view text);       // days since 1970-01-01
std::optional<int64_t> ParseTimestamp(std::string_view text);  // microseconds since epoch
std::optional<int64_t> ParseInterval(std::string_view text);   // ISO 8601 duration, micros
std::string FormatDate(int64_t days);
std::string FormatDatetime(int64_t seconds);
std::string FormatTimestamp(int64_t micros);
// UUID text <-> the two halves of Ydb.Value (low_128, high_128).
std::optional<std::array<uint64_t, 2>> UuidToHalves(std::string_view text);
std::string UuidFromHalves(uint64_t low, uint64_t high);
// Decimal as an unscaled 128-bit integer.
std::optional<__int128> ParseDecimal(std::string_view text, int scale);
std::string FormatDecimal(__int128 unscaled, int scale);

namespace detail {

constexpr int64_t kMicrosPerSecond = 1'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

inline int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A decimal integer, white space around it and a leading "+" allowed.
inline std::optional<int64_t> parseInt64(std::string_view s) {
  s = trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace detail
}  // namespace tools::ydb_lite
