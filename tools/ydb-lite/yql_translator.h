// The translation of one YQL statement (see yql.h) over its tokens: the analysis of SELECT lists
// and FROM clauses that infers the YDB type of each result column (yql_inference.cpp), and the
// rewriting into SQLite SQL with the statement-specific forms of CREATE TABLE, the writes and
// UPDATE (yql_translator.cpp).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/ydb-lite/types.h"
#include "tools/ydb-lite/yql.h"
#include "tools/ydb-lite/yql_lexer.h"

namespace tools::ydb_lite::detail {

struct OutCol {
  std::string name;
  std::optional<Type> type;
};

struct Source {
  std::string name;  // table path, empty for derived tables
  std::string alias;
  std::vector<OutCol> columns;
  bool nullable = false;
};

using Scope = std::vector<Source>;

// The functions that make typed literals: Date("2024-01-02"), Decimal("1.5", 22, 9), ...
inline const std::set<std::string> kTypedLiterals = {
    "BOOL",       "INT8",        "UINT8",    "INT16",      "UINT16",       "INT32",
    "UINT32",     "INT64",       "UINT64",   "FLOAT",      "DOUBLE",       "DECIMAL",
    "DYNUMBER",   "STRING",      "UTF8",     "JSON",       "JSONDOCUMENT", "YSON",
    "UUID",       "DATE",        "DATETIME", "TIMESTAMP",  "INTERVAL",     "TZDATE",
    "TZDATETIME", "TZTIMESTAMP", "DATE32",   "DATETIME64", "TIMESTAMP64",  "INTERVAL64"};

class Translator {
 public:
  Translator(const std::vector<Token>& tokens, const std::string& database,
             const TableLookup& lookup, const std::map<std::string, Type>& declared)
      : t_(tokens), database_(database), lookup_(lookup), declared_(declared) {}

  std::optional<YqlError> Translate(TranslatedStatement& out);

 private:
  bool kw(size_t i, std::string_view word) const {
    return i < t_.size() && t_[i].kind == Token::Kind::kIdent && upper(t_[i].text) == word;
  }
  bool punct(size_t i, std::string_view p) const {
    return i < t_.size() && t_[i].kind == Token::Kind::kPunct && t_[i].text == p;
  }
  bool isName(size_t i) const {
    return i < t_.size() &&
           (t_[i].kind == Token::Kind::kIdent || t_[i].kind == Token::Kind::kQuoted);
  }
  std::string nameOf(size_t i) const {
    return t_[i].kind == Token::Kind::kQuoted ? NormalizePath(t_[i].value, database_) : t_[i].value;
  }

  // Index of the ")" matching the "(" at `open`, or `end` when unbalanced.
  size_t matchParen(size_t open, size_t end) const {
    int depth = 0;
    for (size_t i = open; i < end; ++i) {
      if (punct(i, "(")) ++depth;
      if (punct(i, ")") && --depth == 0) return i;
    }
    return end;
  }

  // Splits [b, e) at top-level commas.
  std::vector<std::pair<size_t, size_t>> splitCommas(size_t b, size_t e) const {
    std::vector<std::pair<size_t, size_t>> parts;
    int depth = 0;
    size_t start = b;
    for (size_t i = b; i < e; ++i) {
      if (punct(i, "(")) ++depth;
      if (punct(i, ")")) --depth;
      if (depth == 0 && punct(i, ",")) {
        parts.emplace_back(start, i);
        start = i + 1;
      }
    }
    if (start < e) parts.emplace_back(start, e);
    return parts;
  }

  // First top-level token in [b, e) that is one of `words`, or `e`.
  size_t findTop(size_t b, size_t e, const std::set<std::string>& words) const {
    int depth = 0;
    for (size_t i = b; i < e; ++i) {
      if (punct(i, "(")) ++depth;
      if (punct(i, ")")) --depth;
      if (depth == 0 && t_[i].kind == Token::Kind::kIdent && words.count(upper(t_[i].text))) {
        return i;
      }
    }
    return e;
  }

  std::vector<OutCol> tableColumns(const std::string& path) {
    if (path == kPartitionStatsPath) reads_partition_stats_ = true;
    std::vector<OutCol> columns;
    if (auto def = lookup_(path)) {
      for (const auto& column : def->columns) columns.push_back({column.name, column.type});
    }
    return columns;
  }

  Scope analyzeFrom(size_t b, size_t e);
  std::vector<OutCol> analyzeSelect(size_t b, size_t e);
  std::optional<Type> inferExpr(size_t b, size_t e, const Scope& scope);
  std::optional<Type> inferFunction(size_t b, size_t e, const Scope& scope);
  std::optional<Type> lookupColumn(const std::string* qualifier, const std::string& name,
                                   const Scope& scope) const;
  std::string emit(size_t b, size_t e);
  std::string emitTypedLiteral(size_t i, size_t close);
  // The type of the typed literal function at `name`: Decimal("1.5", 22, 9) -> Decimal(22,9).
  std::optional<Type> typedLiteralType(size_t name,
                                       const std::vector<std::pair<size_t, size_t>>& args) const {
    if (upper(t_[name].text) != "DECIMAL" || args.size() != 3) return Type::Parse(t_[name].text);
    std::string text = "Decimal(";
    for (size_t k = args[1].first; k < args[1].second; ++k) text += t_[k].text;
    text += ",";
    for (size_t k = args[2].first; k < args[2].second; ++k) text += t_[k].text;
    return Type::Parse(text + ")");
  }
  // A syntax error for an OFFSET that does not follow a LIMIT.
  std::optional<YqlError> checkOffsets() const;
  std::optional<YqlError> translateCreate(TranslatedStatement& out);
  std::optional<YqlError> translateWrite(TranslatedStatement& out);
  std::optional<YqlError> translateUpdate(TranslatedStatement& out);

  const std::vector<Token>& t_;
  const std::string& database_;
  const TableLookup& lookup_;
  const std::map<std::string, Type>& declared_;
  std::map<size_t, std::string> insert_after_;
  // SQLite functions that replace calls, by the index of the function name: those whose
  // arguments' types ask for another implementation (SUM of floats, which may hold NaN).
  std::map<size_t, std::string> functions_;
  std::optional<YqlError> error_;
  bool reads_partition_stats_ = false;
};

}  // namespace tools::ydb_lite::detail
