/*
 * Splits a nanosecond count into a sign and a magnitude, then picks the form by size: one unit
 * below a second, otherwise seconds with minutes and hours put in front as needed.
 */
#include "base/duration.h"

#include <cstdint>
#include <cstdlib>

namespace base {
namespace {

// Writes `value / 10^digits` with the fraction's trailing zeros removed.
std::string fraction(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string text = std::to_string(value / scale);
  uint64_t rest = value % scale;
  if (rest == 0) return text;
  std::string fraction = std::to_string(rest);
  // Restores the leading zeros lost by to_string: 1050 with 3 digits leaves 50, padded to "050"
  // and trimmed to "1.05".
  fraction.insert(0, static_cast<size_t>(digits) - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds duration) {
  int64_t ns = duration.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Adding one before negating keeps the most negative count from overflowing; -3 gives 2, then 3.
  uint64_t magnitude = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (magnitude < 1000) return sign + std::to_string(magnitude) + "ns";
  if (magnitude < 1000000) return sign + fraction(magnitude, 3) + "µs";
  if (magnitude < 1000000000) return sign + fraction(magnitude, 6) + "ms";
  uint64_t seconds = magnitude / 1000000000;
  uint64_t sub_second = magnitude % 1000000000;
  std::string text = fraction((seconds % 60) * 1000000000 + sub_second, 9) + "s";
  // For 90s, text is "30s" and minutes is 1, giving "1m30s".
  uint64_t minutes = seconds / 60;
  if (minutes == 0) return sign + text;
  text = std::to_string(minutes % 60) + "m" + text;
  uint64_t hours = minutes / 60;
  if (hours == 0) return sign + text;
  return sign + std::to_string(hours) + "h" + text;
}

}  // namespace base
