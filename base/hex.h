// Hexadecimal digits: the one digit table and digit parser behind the byte, identifier and
// escape texts of the service and its tools.
#pragma once

namespace base {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of the hexadecimal digit `c`, of either case; -1 when `c` is no such digit.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
