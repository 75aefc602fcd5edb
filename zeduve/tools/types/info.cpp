#include "zeduve/tools/types/info.h"

#include <algorithm>

namespace zeduve::tools::types {

namespace {

// Unicode's White_Space characters: the ASCII ones, NEL, the no-break spaces and the typographic
// spaces and separators of U+1680, U+2000 to U+200A, U+2028, U+2029, U+205F and U+3000.
bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

size_t sequenceLength(unsigned char lead) {
  return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The code point of the UTF-8 sequence text[pos, pos + length); U+FFFD when it is malformed.
char32_t decodeUtf8(std::string_view text, size_t pos, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  if (sequenceLength(byte(0)) != length) return 0xFFFD;
  if (length == 1) return byte(0) < 0x80 ? byte(0) : 0xFFFD;
  char32_t code = byte(0) & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0xFFFD;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  return code;
}

// `text` without the Unicode white space at either end (a pasted no-break space, for one).
std::string_view trimUnicodeSpace(std::string_view text) {
  while (!text.empty()) {
    const size_t length =
        std::min(sequenceLength(static_cast<unsigned char>(text[0])), text.size());
    if (!isUnicodeSpace(decodeUtf8(text, 0, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!isUnicodeSpace(decodeUtf8(text, start, text.size() - start))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

std::string GetFieldValue(const std::vector<FieldValue>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.Name == name) return std::string(trimUnicodeSpace(field.Value));
  }
  return {};
}

std::string_view ToString(ColumnType type) {
  switch (type) {
    case ColumnTypeNumber:
      return "int";
    case ColumnTypeDate:
      return "timestamp";
    case ColumnTypeBoolean:
      return "bool";
    default:
      return "string";
  }
}

}  // namespace zeduve::tools::types
