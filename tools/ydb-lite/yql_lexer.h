// The lexer of ydb-lite's YQL front end (see yql.h): splits a text into identifiers, quoted
// names, string and number literals, parameters and punctuation. Comments are dropped; literal
// type suffixes (1u, 'x'u) are kept apart from the value.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protos/ydb_status_codes.pb.h"
#include "tools/ydb-lite/yql.h"

namespace tools::ydb_lite::detail {

struct Token {
  enum class Kind { kIdent, kQuoted, kString, kNumber, kParam, kPunct };
  Kind kind;
  std::string text;    // as written
  std::string value;   // name of a quoted identifier, content of a string, digits of a number
  std::string suffix;  // literal type suffix: 1u, 'x'u
};

inline std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

inline std::optional<YqlError> syntaxError(std::string message) {
  return YqlError{Ydb::StatusIds::GENERIC_ERROR, std::move(message)};
}

// Appends the tokens of `text` to `out`; a syntax error for unterminated literals and comments and
// for characters outside the language.
std::optional<YqlError> tokenize(std::string_view text, std::vector<Token>& out);

}  // namespace tools::ydb_lite::detail
