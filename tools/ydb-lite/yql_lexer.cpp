/*
 * Cuts a query text into tokens in one pass from left to right. tokenize looks at the character at
 * pos, skips white space and comments, and otherwise picks a branch by that character; the read
 * helpers share pos by reference and leave it just past what they consumed. A token's text is then
 * the slice between its start and the new pos, while its value holds the decoded content. An empty
 * optional means success, and a YqlError ends the pass at once, with the tokens already found
 * still in the output vector.
 */
#include "tools/ydb-lite/yql_lexer.h"

#include <array>
#include <limits>

namespace tools::ydb_lite::detail {
namespace {

// Plain ranges instead of std::isalpha: the result depends on no locale, and bytes above 0x7F,
// which are negative where char is signed, are simply not letters.
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentStart(char c) { return isAsciiLetter(c) || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || isDigit(c); }
// YQL separates tokens by these only: a vertical tab, for one, is not white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Gives -1 for a character that is no hexadecimal digit, so callers use the sign as the test.
// readNumber also uses it for octal and binary digits.
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte tells the length and each later byte carries six bits: 0x20AC takes the
// three-byte branch and gives E2 82 AC. Code points above 0x10FFFF and surrogates must be refused
// by the caller, as readEscape does.
void appendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// Decodes the C-style escape after the backslash at text[pos - 1]; `pos` moves past it.
std::optional<YqlError> readEscape(std::string_view text, size_t& pos, std::string& value) {
  // Read without a bounds check: readQuoted calls this only when a character follows the
  // backslash.
  const char e = text[pos++];
  // Takes exactly `digits` digits or fails. Eight of them still fit the 32-bit code.
  const auto hex = [&](size_t digits) -> std::optional<uint32_t> {
    uint32_t code = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (pos >= text.size() || hexValue(text[pos]) < 0) return std::nullopt;
      code = code * 16 + static_cast<uint32_t>(hexValue(text[pos++]));
    }
    return code;
  };
  switch (e) {
    case 'a':
      value += '\a';
      return std::nullopt;
    case 'b':
      value += '\b';
      return std::nullopt;
    case 'f':
      value += '\f';
      return std::nullopt;
    case 'n':
      value += '\n';
      return std::nullopt;
    case 'r':
      value += '\r';
      return std::nullopt;
    case 't':
      value += '\t';
      return std::nullopt;
    case 'v':
      value += '\v';
      return std::nullopt;
    case 'x': {
      auto code = hex(2);
      if (!code) return syntaxError("bad \\x escape: two hexadecimal digits expected");
      value += static_cast<char>(*code);
      return std::nullopt;
    }
    case 'u':
    case 'U': {
      auto code = hex(e == 'u' ? 4 : 8);
      // The empty check has to come first, since the other tests dereference code. Surrogate
      // halves have no valid UTF-8 form.
      if (!code || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) {
        return syntaxError(std::string("bad \\") + e + " escape");
      }
      appendUtf8(value, *code);
      return std::nullopt;
    }
    default:
      break;
  }
  // Up to three octal digits, the first of them already in e: \101 runs 1, 8, 65 and appends 'A'.
  // Three digits can reach 511, more than a byte holds, so \400 (256) is an error.
  if (e >= '0' && e <= '7') {
    uint32_t code = static_cast<uint32_t>(e - '0');
    for (int k = 0; k < 2 && pos < text.size() && text[pos] >= '0' && text[pos] <= '7'; ++k) {
      code = code * 8 + static_cast<uint32_t>(text[pos++] - '0');
    }
    if (code > 0xFF) return syntaxError("bad octal escape");
    value += static_cast<char>(code);
    return std::nullopt;
  }
  // Quotes, backslash, question mark and every other character stand for themselves.
  value += e;
  return std::nullopt;
}

// Reads a quoted literal or name starting at `pos` (the opening quote). A backslash escapes the
// next character; a doubled quote is an escape in backtick names only: in a text it ends the
// literal, and what follows is another token.
std::optional<YqlError> readQuoted(std::string_view text, size_t& pos, std::string& value) {
  const char quote = text[pos++];
  while (pos < text.size()) {
    const char c = text[pos++];
    // A backslash that is the very last character has nothing to escape; it is kept as an ordinary
    // character and the loop then ends in the unterminated error.
    if (c == '\\' && pos < text.size()) {
      if (auto error = readEscape(text, pos, value)) return error;
    } else if (c == quote) {
      if (quote == '`' && pos < text.size() && text[pos] == '`') {
        value += quote;
        ++pos;
        continue;
      }
      return std::nullopt;
    } else {
      value += c;
    }
  }
  return syntaxError(quote == '`' ? "unterminated quoted name" : "unterminated string literal");
}

// The longest of `suffixes` (upper case) at `pos`, matched without regard to case.
std::string readSuffix(std::string_view text, size_t& pos,
                       std::initializer_list<std::string_view> suffixes) {
  // Only a strictly longer match replaces the best one, so the order of the list does not matter:
  // PT wins over P. The result is upper case however it was written, and with no match it is empty
  // and pos stays put.
  std::string_view best;
  for (std::string_view suffix : suffixes) {
    if (suffix.size() <= best.size() || pos + suffix.size() > text.size()) continue;
    if (upper(text.substr(pos, suffix.size())) == suffix) best = suffix;
  }
  pos += best.size();
  return std::string(best);
}

// Integer suffixes: an optional P or U, then an optional L, S, T, I, B or N.
std::string readIntegerSuffix(std::string_view text, size_t& pos) {
  // Both calls advance pos, so the first part must be read in a statement of its own before the
  // second: 1ul gives U, then L.
  std::string suffix = readSuffix(text, pos, {"P", "U"});
  return suffix + readSuffix(text, pos, {"L", "S", "T", "I", "B", "N"});
}

// A number at `pos`: decimal, 0x, 0o or 0b digits, or a real with a point or an exponent. The
// token's value is the number in decimal (SQLite reads neither octal nor binary).
std::optional<YqlError> readNumber(std::string_view text, size_t& pos, Token& token) {
  const size_t start = pos;
  token.kind = Token::Kind::kNumber;
  const auto digits = [&](auto accepts) {
    const size_t from = pos;
    while (pos < text.size() && accepts(text[pos])) ++pos;
    return pos - from;
  };
  if (text[pos] == '0' && pos + 1 < text.size()) {
    const char radix_char =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[pos + 1])));
    // Zero means no radix prefix: a number such as 0123 goes on to the decimal path below and
    // keeps its leading zero.
    const int radix = radix_char == 'x' ? 16 : radix_char == 'o' ? 8 : radix_char == 'b' ? 2 : 0;
    if (radix != 0) {
      pos += 2;
      const size_t from = pos;
      // YQL's octal digits run from 0 to 8, as its grammar has it; 8 is refused below.
      if (digits([&](char c) {
            return radix == 16  ? hexValue(c) >= 0
                   : radix == 8 ? (c >= '0' && c <= '8')
                                : (c == '0' || c == '1');
          }) == 0) {
        return syntaxError("digits expected after " + std::string(text.substr(start, 2)));
      }
      // The wide type lets the range be checked after the arithmetic. Before each step value is at
      // most 2^64-1, so multiplying by 16 and adding a digit cannot overflow 128 bits.
      unsigned __int128 value = 0;
      for (size_t k = from; k < pos; ++k) {
        const int digit = hexValue(text[k]);
        // Reached by the octal 8: 0o18 fails as a whole instead of splitting into 0o1 and 8.
        if (digit >= radix) {
          return syntaxError("bad digit in " + std::string(text.substr(start, pos - start)));
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        if (value > std::numeric_limits<uint64_t>::max()) {
          return syntaxError("integer literal out of range");
        }
      }
      token.value = std::to_string(static_cast<uint64_t>(value));
      token.suffix = readIntegerSuffix(text, pos);
      return std::nullopt;
    }
  }
  digits(isDigit);
  bool real = false;
  if (pos < text.size() && text[pos] == '.') {
    real = true;
    ++pos;
    digits(isDigit);
  }
  // The exponent is looked at through exp and pos moves only once a digit is found. So 2e+5 is one
  // real, while 1e is the integer 1 followed by the identifier e.
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    size_t exp = pos + 1;
    if (exp < text.size() && (text[exp] == '+' || text[exp] == '-')) ++exp;
    if (exp < text.size() && isDigit(text[exp])) {
      pos = exp;
      digits(isDigit);
      real = true;
    }
  }
  token.value = std::string(text.substr(start, pos - start));
  token.suffix =
      real ? readSuffix(text, pos, {"F", "P", "PF4", "PF8", "PN"}) : readIntegerSuffix(text, pos);
  return std::nullopt;
}

}  // namespace

std::optional<YqlError> tokenize(std::string_view text, std::vector<Token>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (isSpace(c)) {
      ++pos;
      continue;
    }
    if (text.substr(pos, 2) == "--") {
      // pos stops on the line end, which the next round skips as white space. A comment that runs
      // to the end of the text is no error.
      pos = text.find_first_of("\r\n", pos);
      if (pos == std::string_view::npos) break;
      continue;
    }
    if (text.substr(pos, 2) == "/*") {
      const size_t end = text.find("*/", pos + 2);
      if (end == std::string_view::npos) return syntaxError("unterminated comment");
      pos = end + 2;
      continue;
    }
    const size_t start = pos;
    Token token{Token::Kind::kPunct, "", "", ""};
    if (isIdentStart(c)) {
      while (pos < text.size() && isIdentChar(text[pos])) ++pos;
      // value is filled for plain identifiers too, so that later code can read it without asking
      // whether a name was quoted.
      token.kind = Token::Kind::kIdent;
      token.value = std::string(text.substr(start, pos - start));
    } else if (c == '`') {
      token.kind = Token::Kind::kQuoted;
      if (auto error = readQuoted(text, pos, token.value)) return error;
    } else if (c == '\'' || c == '"') {
      token.kind = Token::Kind::kString;
      if (auto error = readQuoted(text, pos, token.value)) return error;
      token.suffix = readSuffix(text, pos, {"S", "U", "Y", "J", "P", "PT", "PB", "PV"});
    } else if (text.substr(pos, 2) == "@@") {
      // @@...@@, where @@@@ inside stands for @@.
      token.kind = Token::Kind::kString;
      pos += 2;
      // Each round copies up to the next @@ and then looks at the two characters after it. For
      // @@a@@@@b@@ the first round adds a and, seeing another @@, a literal @@; the second adds b
      // and stops, giving a@@b.
      for (;;) {
        const size_t end = text.find("@@", pos);
        if (end == std::string_view::npos) return syntaxError("unterminated @@ literal");
        token.value += text.substr(pos, end - pos);
        pos = end + 2;
        if (text.substr(pos, 2) != "@@") break;
        token.value += "@@";
        pos += 2;
      }
      token.suffix = readSuffix(text, pos, {"S", "U", "Y", "J", "P", "PT", "PB", "PV"});
    } else if (isDigit(c)) {
      if (auto error = readNumber(text, pos, token)) return error;
    } else if (c == '$') {
      ++pos;
      while (pos < text.size() && isIdentChar(text[pos])) ++pos;
      // The $ is part of both text and value. A digit may come first, so $1 is a valid name.
      if (pos == start + 1) return syntaxError("empty parameter name");
      token.kind = Token::Kind::kParam;
      token.value = std::string(text.substr(start, pos - start));
    } else {
      static constexpr std::array<std::string_view, 9> kTwo = {
          "==", "!=", "<>", "<=", ">=", "||", "<<", ">>", "::"};
      size_t length = 1;
      // A two-character operator wins over its first character, so <= is one token and not < and
      // =.
      for (auto op : kTwo) {
        if (text.substr(pos, 2) == op) length = 2;
      }
      if (std::string_view("(),;.+-*/%<>=!?:[]{}&|^~").find(c) == std::string_view::npos &&
          length == 1) {
        return syntaxError("unexpected character '" + std::string(1, c) + "'");
      }
      pos += length;
    }
    token.text = std::string(text.substr(start, pos - start));
    out.push_back(std::move(token));
  }
  return std::nullopt;
}

}  // namespace tools::ydb_lite::detail
