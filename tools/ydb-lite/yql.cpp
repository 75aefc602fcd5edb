/*
 * Splits a script into statements, collects its parameter declarations and runs the rest in order.
 * RunYql tokenizes the whole text, cuts it at top-level semicolons and then makes two passes: the
 * first reads DECLARE, the second translates a statement and hands it to the runner before it
 * turns to the next. Errors in tokens, parentheses or declarations therefore return before
 * anything runs, while a later translation error leaves the earlier statements executed.
 */
#include "tools/ydb-lite/yql.h"

#include <map>

#include "tools/ydb-lite/yql_lexer.h"
#include "tools/ydb-lite/yql_translator.h"

namespace tools::ydb_lite {

using detail::syntaxError;
using detail::Token;
using detail::tokenize;
using detail::Translator;
using detail::upper;

std::string QuoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string NormalizePath(std::string_view path, std::string_view database) {
  std::string p(path);
  // The slash test keeps the prefix "/local" from matching "/localdb/t". A path equal to the
  // database itself stays as it is.
  if (!database.empty() && p.size() > database.size() &&
      p.compare(0, database.size(), database) == 0 && p[database.size()] == '/') {
    p.erase(0, database.size() + 1);
  }
  return p;
}

std::optional<YqlError> RunYql(std::string_view text, const std::string& database,
                               const TableLookup& lookup, const StatementRunner& runner) {
  std::vector<Token> tokens;
  if (auto error = tokenize(text, tokens)) return error;
  std::vector<std::vector<Token>> statements(1);
  int depth = 0;
  for (auto& tok : tokens) {
    if (tok.kind == Token::Kind::kPunct && tok.text == "(") ++depth;
    if (tok.kind == Token::Kind::kPunct && tok.text == ")") --depth;
    if (depth == 0 && tok.kind == Token::Kind::kPunct && tok.text == ";") {
      statements.emplace_back();
      continue;
    }
    statements.back().push_back(std::move(tok));
  }
  if (depth != 0) return syntaxError("unbalanced parentheses");
  std::map<std::string, Type> declared;
  // Declarations are read ahead of the other statements, so a DECLARE applies wherever it stands;
  // a repeated name takes the last type.
  for (const auto& statement : statements) {
    if (statement.empty() || statement[0].kind != Token::Kind::kIdent ||
        upper(statement[0].text) != "DECLARE") {
      continue;
    }
    if (statement.size() < 4 || statement[1].kind != Token::Kind::kParam ||
        upper(statement[2].text) != "AS") {
      return syntaxError("DECLARE $name AS Type expected");
    }
    std::string type_text;
    // Tokens are joined without spaces, so "Decimal(22, 9)" reaches the parser as "Decimal(22,9)".
    for (size_t k = 3; k < statement.size(); ++k) type_text += statement[k].text;
    auto type = Type::Parse(type_text);
    if (!type) {
      return YqlError{Ydb::StatusIds::BAD_REQUEST,
                      "unsupported type '" + type_text + "' of parameter " + statement[1].value};
    }
    declared[statement[1].value] = *type;
  }
  for (const auto& statement : statements) {
    if (statement.empty() ||
        (statement[0].kind == Token::Kind::kIdent && upper(statement[0].text) == "DECLARE")) {
      continue;
    }
    TranslatedStatement translated;
    // Must follow the previous statement's runner call, because the lookup may need a table which
    // that statement created.
    Translator translator(statement, database, lookup, declared);
    if (auto error = translator.Translate(translated)) return error;
    if (translated.kind == TranslatedStatement::Kind::kNoop) continue;
    if (auto error = runner(translated, declared)) return error;
  }
  return std::nullopt;
}

}  // namespace tools::ydb_lite
