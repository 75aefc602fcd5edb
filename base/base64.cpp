/*
 * Converts between bytes and base64 digits by shifting through a 32-bit word. Encoding takes three
 * bytes at a time and handles the tail apart; decoding collects six bits per digit and emits a
 * byte whenever eight are there.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
  const char* digits = alphabet == Base64Alphabet::kUrl
                           ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                           : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Through uint8_t first: a negative char would otherwise set all the upper bits.
  const auto byte = [&](size_t i) { return uint32_t(uint8_t(data[i])); };
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += {digits[v >> 18], digits[v >> 12 & 63], digits[v >> 6 & 63], digits[v & 63]};
  }
  // One byte left gives two digits, two bytes give three; the missing low bits are zero.
  if (const size_t rest = data.size() - i; rest > 0) {
    const uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += {digits[v >> 18], digits[v >> 12 & 63]};
    if (rest == 2) out += digits[v >> 6 & 63];
    if (alphabet == Base64Alphabet::kStandard) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Only the low `count` bits are pending. "Zg" gives 25 << 6 | 32 = 1632 with count 12; 1632 >> 4
  // is 102, 'f'.
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    uint32_t v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = bits << 6 | v;
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += char(bits >> count & 0xff);
    }
  }
  // A lone final digit carries fewer than eight bits: no whole byte ends there.
  if (count == 6) return std::nullopt;
  return out;
}

}  // namespace base
