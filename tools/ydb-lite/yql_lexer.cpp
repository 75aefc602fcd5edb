#include "tools/ydb-lite/yql_lexer.h"

namespace tools::ydb_lite::detail {
namespace {

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Reads a quoted literal or identifier starting at `pos` (the opening quote); backslash
// escapes and doubled quotes are both accepted.
bool readQuoted(std::string_view text, size_t& pos, std::string& value) {
  const char quote = text[pos++];
  while (pos < text.size()) {
    char c = text[pos++];
    if (c == '\\' && pos < text.size()) {
      char e = text[pos++];
      switch (e) {
        case 'n':
          value += '\n';
          break;
        case 't':
          value += '\t';
          break;
        case 'r':
          value += '\r';
          break;
        case '0':
          value += '\0';
          break;
        default:
          value += e;
      }
    } else if (c == quote) {
      if (pos < text.size() && text[pos] == quote) {
        value += quote;
        ++pos;
      } else {
        return true;
      }
    } else {
      value += c;
    }
  }
  return false;
}

}  // namespace

std::optional<YqlError> tokenize(std::string_view text, std::vector<Token>& out) {
  size_t pos = 0;
  while (pos < text.size()) {
    char c = text[pos];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++pos;
      continue;
    }
    if (text.substr(pos, 2) == "--") {
      pos = text.find('\n', pos);
      if (pos == std::string_view::npos) break;
      continue;
    }
    if (text.substr(pos, 2) == "/*") {
      size_t end = text.find("*/", pos + 2);
      if (end == std::string_view::npos) return syntaxError("unterminated comment");
      pos = end + 2;
      continue;
    }
    const size_t start = pos;
    Token token{Token::Kind::kPunct, "", "", ""};
    if (isIdentStart(c)) {
      while (pos < text.size() && isIdentChar(text[pos])) ++pos;
      token.kind = Token::Kind::kIdent;
      token.value = std::string(text.substr(start, pos - start));
    } else if (c == '`') {
      token.kind = Token::Kind::kQuoted;
      if (!readQuoted(text, pos, token.value)) return syntaxError("unterminated quoted name");
    } else if (c == '\'' || c == '"') {
      token.kind = Token::Kind::kString;
      if (!readQuoted(text, pos, token.value)) return syntaxError("unterminated string literal");
      size_t suffix = pos;
      while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
      token.suffix = std::string(text.substr(suffix, pos - suffix));
    } else if (text.substr(pos, 2) == "@@") {
      token.kind = Token::Kind::kString;
      pos += 2;
      for (;;) {
        size_t end = text.find("@@", pos);
        if (end == std::string_view::npos) return syntaxError("unterminated @@ literal");
        token.value += text.substr(pos, end - pos);
        pos = end + 2;
        if (text.substr(pos, 2) != "@@") break;
        token.value += "@@";
        pos += 2;
      }
      size_t suffix = pos;
      while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
      token.suffix = std::string(text.substr(suffix, pos - suffix));
    } else if (std::isdigit(static_cast<unsigned char>(c)) ||
               (c == '.' && pos + 1 < text.size() &&
                std::isdigit(static_cast<unsigned char>(text[pos + 1])))) {
      token.kind = Token::Kind::kNumber;
      if (text.substr(pos, 2) == "0x" || text.substr(pos, 2) == "0X") {
        pos += 2;
        while (pos < text.size() && std::isxdigit(static_cast<unsigned char>(text[pos]))) ++pos;
      } else {
        while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos < text.size() && text[pos] == '.') {
          ++pos;
          while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) ++pos;
        }
        if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
          size_t exp = pos + 1;
          if (exp < text.size() && (text[exp] == '+' || text[exp] == '-')) ++exp;
          if (exp < text.size() && std::isdigit(static_cast<unsigned char>(text[exp]))) {
            pos = exp;
            while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
              ++pos;
            }
          }
        }
      }
      token.value = std::string(text.substr(start, pos - start));
      size_t suffix = pos;
      while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos]))) ++pos;
      token.suffix = std::string(text.substr(suffix, pos - suffix));
    } else if (c == '$') {
      ++pos;
      while (pos < text.size() && isIdentChar(text[pos])) ++pos;
      if (pos == start + 1) return syntaxError("empty parameter name");
      token.kind = Token::Kind::kParam;
      token.value = std::string(text.substr(start, pos - start));
    } else {
      static constexpr std::string_view kTwo[] = {
          "==", "!=", "<>", "<=", ">=", "||", "<<", ">>", "::"};
      size_t length = 1;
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
