/*
 * Turns doubles into decimal text in two steps: the value is first split into sign, shortest
 * digits and decimal exponent, then laid out as plain or exponent notation from those parts. Both
 * public functions share the split, so they agree on the digits.
 */
#include "zeduve/cache-connector/builder/sql/number.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zeduve::cache_connector::builder::sql {
namespace {

// The shortest round-trip digits of a finite value: value = d1.d2d3... * 10^exponent, the digits
// without trailing zeros ("0" for zero).
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Reads the parts out of the scientific form: 2.5 is printed as 2.5e+00 and gives digits "25" with
// exponent 0.
Digits shortestDigits(double value) {
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  Digits out;
  if (!text.empty() && text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Places the point by comparing the exponent with the digit count. 0.0001 (digits "1", exponent
// -4) gets three zeros after "0."; 100 (digits "1", exponent 2) gets two zeros appended; 2.5 is
// split after its first digit.
std::string plain(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-d.exponent - 1), '0');
    out += d.digits;
  } else if (d.exponent + 1 >= n) {
    out += d.digits;
    out.append(static_cast<size_t>(d.exponent + 1 - n), '0');
  } else {
    out += std::string_view(d.digits).substr(0, static_cast<size_t>(d.exponent + 1));
    out += '.';
    out += std::string_view(d.digits).substr(static_cast<size_t>(d.exponent + 1));
  }
  return out;
}

}  // namespace

std::string FormatPlainDecimal(double value) { return plain(shortestDigits(value)); }

std::string FormatShortest(double value) {
  // Non-finite values must leave before the split, which would take the letters of "inf" for
  // digits.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  const Digits d = shortestDigits(value);
  if (d.exponent >= -4 && d.exponent < 6) return plain(d);
  std::string out = d.negative ? "-" : "";
  out += d.digits.front();
  if (d.digits.size() > 1) {
    out += '.';
    out += std::string_view(d.digits).substr(1);
  }
  fmt::format_to(std::back_inserter(out), "e{}{:02d}", d.exponent < 0 ? '-' : '+',
                 std::abs(d.exponent));
  return out;
}

}  // namespace zeduve::cache_connector::builder::sql
