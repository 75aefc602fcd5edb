#include "tools/ydb-lite/yql.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <set>

#include "tools/ydb-lite/values.h"
#include "protos/ydb_status_codes.pb.h"

namespace tools::ydb_lite {
namespace {

struct Token {
  enum class Kind { kIdent, kQuoted, kString, kNumber, kParam, kPunct };
  Kind kind;
  std::string text;    // as written
  std::string value;   // name of a quoted identifier, content of a string, digits of a number
  std::string suffix;  // literal type suffix: 1u, 'x'u
};

bool isIdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool isIdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::optional<YqlError> syntaxError(std::string message) {
  return YqlError{Ydb::StatusIds::GENERIC_ERROR, std::move(message)};
}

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

const std::set<std::string> kClauseWords = {"FROM",   "WHERE",     "GROUP",  "HAVING",
                                            "ORDER",  "LIMIT",     "OFFSET", "UNION",
                                            "EXCEPT", "INTERSECT", "WINDOW", "ASSUME"};
const std::set<std::string> kJoinWords = {"LEFT", "RIGHT",   "FULL", "INNER", "CROSS",    "OUTER",
                                          "JOIN", "NATURAL", "SEMI", "ONLY",  "EXCLUSION"};
const std::set<std::string> kTypedLiterals = {
    "BOOL",       "INT8",        "UINT8",    "INT16",      "UINT16",       "INT32",
    "UINT32",     "INT64",       "UINT64",   "FLOAT",      "DOUBLE",       "DECIMAL",
    "DYNUMBER",   "STRING",      "UTF8",     "JSON",       "JSONDOCUMENT", "YSON",
    "UUID",       "DATE",        "DATETIME", "TIMESTAMP",  "INTERVAL",     "TZDATE",
    "TZDATETIME", "TZTIMESTAMP", "DATE32",   "DATETIME64", "TIMESTAMP64",  "INTERVAL64"};

// Float columns have no affinity (see types.h): what is written to them is converted to a
// double here, as a REAL column would convert it, but keeping -0.0 and NaN.
std::string storedAs(const TableDef& table, std::string_view column, std::string expr) {
  auto it = std::find_if(table.columns.begin(), table.columns.end(),
                         [&](const ColumnDef& c) { return upper(c.name) == upper(column); });
  if (it == table.columns.end() || !it->type.IsFloating()) return expr;
  return "ydb_cast(" + expr + ", 'Double')";
}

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

Scope Translator::analyzeFrom(size_t b, size_t e) {
  Scope scope;
  size_t i = b;
  bool pending_left = false;
  while (i < e) {
    Source source;
    if (punct(i, "(")) {
      size_t close = matchParen(i, e);
      if (kw(i + 1, "SELECT")) source.columns = analyzeSelect(i + 1, close);
      i = close + 1;
    } else if (isName(i)) {
      source.name = nameOf(i);
      source.columns = tableColumns(source.name);
      ++i;
      if (punct(i, "(")) i = matchParen(i, e) + 1;  // table functions: columns unknown
    } else {
      break;
    }
    if (kw(i, "AS") && isName(i + 1)) {
      source.alias = t_[i + 1].value;
      i += 2;
    } else if (isName(i) && t_[i].kind == Token::Kind::kQuoted) {
      source.alias = t_[i].value;
      ++i;
    } else if (i < e && t_[i].kind == Token::Kind::kIdent && !kJoinWords.count(upper(t_[i].text)) &&
               !kw(i, "ON") && !kw(i, "USING")) {
      source.alias = t_[i].value;
      ++i;
    }
    source.nullable = pending_left;
    scope.push_back(std::move(source));
    // Skip the join condition up to the next join.
    if (kw(i, "ON") || kw(i, "USING")) {
      int depth = 0;
      while (i < e) {
        if (punct(i, "(")) ++depth;
        if (punct(i, ")")) --depth;
        if (depth == 0 && (punct(i, ",") || (t_[i].kind == Token::Kind::kIdent &&
                                             kJoinWords.count(upper(t_[i].text))))) {
          break;
        }
        ++i;
      }
    }
    if (punct(i, ",")) {
      pending_left = false;
      ++i;
      continue;
    }
    bool left = false, right = false, full = false, join = false;
    while (i < e && t_[i].kind == Token::Kind::kIdent && kJoinWords.count(upper(t_[i].text))) {
      std::string word = upper(t_[i].text);
      left |= word == "LEFT";
      right |= word == "RIGHT";
      full |= word == "FULL";
      join |= word == "JOIN";
      ++i;
      if (join) break;
    }
    if (!join) break;
    pending_left = left || full;
    if (right || full) {
      for (auto& s : scope) s.nullable = true;
    }
  }
  return scope;
}

std::vector<OutCol> Translator::analyzeSelect(size_t b, size_t e) {
  // Only the first part of a UNION decides names and types.
  static const std::set<std::string> kSetOps = {"UNION", "EXCEPT", "INTERSECT"};
  size_t set_op = findTop(b, e, kSetOps);
  if (set_op < e) {
    size_t next = set_op + 1;
    if (kw(next, "ALL") || kw(next, "DISTINCT")) ++next;
    if (kw(next, "SELECT")) analyzeSelect(next, e);
    e = set_op;
  }
  size_t list_begin = b + 1;
  if (kw(list_begin, "DISTINCT") || kw(list_begin, "ALL")) ++list_begin;
  size_t from = findTop(list_begin, e, kClauseWords);
  Scope scope;
  if (kw(from, "FROM")) {
    size_t from_end = findTop(from + 1, e, kClauseWords);
    scope = analyzeFrom(from + 1, from_end);
  }
  std::vector<OutCol> columns;
  auto items = splitCommas(list_begin, from);
  for (size_t k = 0; k < items.size(); ++k) {
    auto [ib, ie] = items[k];
    if (ie - ib == 1 && punct(ib, "*")) {
      for (const auto& source : scope) {
        for (auto column : source.columns) {
          if (source.nullable && column.type) column.type = column.type->AsOptional();
          columns.push_back(column);
        }
      }
      continue;
    }
    if (ie - ib == 3 && isName(ib) && punct(ib + 1, ".") && punct(ib + 2, "*")) {
      std::string qualifier = nameOf(ib);
      for (const auto& source : scope) {
        if (source.alias == qualifier || (source.alias.empty() && source.name == qualifier)) {
          for (auto column : source.columns) {
            if (source.nullable && column.type) column.type = column.type->AsOptional();
            columns.push_back(column);
          }
        }
      }
      continue;
    }
    OutCol column;
    size_t expr_end = ie;
    if (ie - ib >= 3 && kw(ie - 2, "AS") && isName(ie - 1)) {
      column.name = t_[ie - 1].value;
      expr_end = ie - 2;
    } else if (ie - ib == 1 && isName(ib)) {
      column.name = t_[ib].value;
    } else if (ie - ib == 3 && isName(ib) && punct(ib + 1, ".") && isName(ib + 2)) {
      column.name = t_[ib + 2].value;
    } else {
      column.name = "column" + std::to_string(k);
      insert_after_[ie - 1] = " AS " + QuoteIdentifier(column.name);
    }
    column.type = inferExpr(ib, expr_end, scope);
    columns.push_back(std::move(column));
  }
  return columns;
}

std::optional<Type> Translator::lookupColumn(const std::string* qualifier, const std::string& name,
                                             const Scope& scope) const {
  for (const auto& source : scope) {
    if (qualifier != nullptr && source.alias != *qualifier &&
        !(source.alias.empty() && source.name == *qualifier)) {
      continue;
    }
    for (const auto& column : source.columns) {
      if (column.name == name) {
        if (!column.type) return std::nullopt;
        return source.nullable ? column.type->AsOptional() : *column.type;
      }
    }
  }
  return std::nullopt;
}

std::optional<Type> combineNumeric(const std::optional<Type>& l, const std::optional<Type>& r) {
  if (!l || !r) return std::nullopt;
  const bool optional = l->optional || r->optional;
  if (l->kind == Type::Kind::kDecimal) return optional ? l->AsOptional() : l->AsRequired();
  if (r->kind == Type::Kind::kDecimal) return optional ? r->AsOptional() : r->AsRequired();
  Type result;
  if (l->IsFloating() || r->IsFloating()) {
    bool both_float = l->IsPrimitive(Prim::kFloat) && r->IsPrimitive(Prim::kFloat);
    result = Type::Primitive(both_float ? Prim::kFloat : Prim::kDouble);
  } else if (l->IsInteger() && r->IsInteger()) {
    int bits = std::max({l->IntegerBits(), r->IntegerBits(), 32});
    bool is_signed = l->IsSignedInteger() || r->IsSignedInteger();
    result = Type::Primitive(bits == 64 ? (is_signed ? Prim::kInt64 : Prim::kUint64)
                                        : (is_signed ? Prim::kInt32 : Prim::kUint32));
  } else {
    return std::nullopt;
  }
  result.optional = optional;
  return result;
}

std::optional<Type> Translator::inferExpr(size_t b, size_t e, const Scope& scope) {
  while (b < e && punct(b, "(") && matchParen(b, e) == e - 1) {
    if (kw(b + 1, "SELECT")) {
      auto columns = analyzeSelect(b + 1, e - 1);
      if (columns.empty() || !columns[0].type) return std::nullopt;
      return columns[0].type->AsOptional();
    }
    ++b;
    --e;
  }
  if (b >= e) return std::nullopt;
  // Lowest-precedence operators first: logic and comparisons yield Bool.
  static const std::set<std::string> kBoolWords = {"AND",    "OR",   "NOT",   "IS",
                                                   "IN",     "LIKE", "ILIKE", "BETWEEN",
                                                   "REGEXP", "GLOB", "MATCH", "EXISTS"};
  static const std::set<std::string> kComparisons = {"=", "==", "!=", "<>", "<", ">", "<=", ">="};
  int depth = 0;
  bool boolean = false;
  bool optional_operand = false;
  size_t additive = e, multiplicative = e, concat = e;
  for (size_t i = b; i < e; ++i) {
    if (punct(i, "(")) ++depth;
    if (punct(i, ")")) --depth;
    if (t_[i].kind == Token::Kind::kIdent && !punct(i + 1, "(") && !punct(i + 1, ".") &&
        !(i > b && punct(i - 1, "."))) {
      if (auto column = lookupColumn(nullptr, t_[i].value, scope); column && column->optional) {
        optional_operand = true;
      }
    }
    if (t_[i].kind == Token::Kind::kQuoted && !punct(i + 1, ".")) {
      const std::string* qualifier = nullptr;
      std::string q;
      if (i >= b + 2 && punct(i - 1, ".") && isName(i - 2)) {
        q = nameOf(i - 2);
        qualifier = &q;
      }
      if (auto column = lookupColumn(qualifier, t_[i].value, scope); column && column->optional) {
        optional_operand = true;
      }
    }
    if (depth != 0) continue;
    if ((t_[i].kind == Token::Kind::kIdent && kBoolWords.count(upper(t_[i].text))) ||
        (t_[i].kind == Token::Kind::kPunct && kComparisons.count(t_[i].text))) {
      boolean = true;
    }
    if (t_[i].kind != Token::Kind::kPunct || i == b) continue;
    const bool after_operand = !(t_[i - 1].kind == Token::Kind::kPunct && t_[i - 1].text != ")");
    if ((t_[i].text == "+" || t_[i].text == "-") && after_operand) additive = i;
    if ((t_[i].text == "*" || t_[i].text == "/" || t_[i].text == "%") && after_operand) {
      multiplicative = i;
    }
    if (t_[i].text == "||") concat = i;
  }
  if (boolean) return Type::Primitive(Prim::kBool, optional_operand);
  if (concat < e) {
    auto l = inferExpr(b, concat, scope);
    auto r = inferExpr(concat + 1, e, scope);
    if (!l || !r) return std::nullopt;
    bool utf8 = l->IsPrimitive(Prim::kUtf8) && r->IsPrimitive(Prim::kUtf8);
    return Type::Primitive(utf8 ? Prim::kUtf8 : Prim::kString, l->optional || r->optional);
  }
  size_t split = additive < e ? additive : multiplicative;
  if (split < e) {
    auto l = inferExpr(b, split, scope);
    auto r = inferExpr(split + 1, e, scope);
    if (l && r && l->IsPrimitive(Prim::kInterval) && r->IsPrimitive(Prim::kInterval)) {
      return Type::Primitive(Prim::kInterval, l->optional || r->optional);
    }
    return combineNumeric(l, r);
  }
  if (punct(b, "-") || punct(b, "+")) return inferExpr(b + 1, e, scope);
  if (e - b == 1) {
    const Token& tok = t_[b];
    switch (tok.kind) {
      case Token::Kind::kNumber: {
        std::string s = upper(tok.suffix);
        bool real = tok.value.find_first_of(".eE") != std::string::npos &&
                    tok.value.rfind("0x", 0) != 0 && tok.value.rfind("0X", 0) != 0;
        if (s == "F") return Type::Primitive(Prim::kFloat);
        if (real) return Type::Primitive(Prim::kDouble);
        if (s == "T") return Type::Primitive(Prim::kInt8);
        if (s == "UT") return Type::Primitive(Prim::kUint8);
        if (s == "S") return Type::Primitive(Prim::kInt16);
        if (s == "US") return Type::Primitive(Prim::kUint16);
        if (s == "L") return Type::Primitive(Prim::kInt64);
        if (s == "UL" || s == "LU") return Type::Primitive(Prim::kUint64);
        int64_t v = 0;
        auto [end, ec] = std::from_chars(tok.value.data(), tok.value.data() + tok.value.size(), v);
        bool fits64 = ec == std::errc();
        if (s == "U") {
          return Type::Primitive(
              fits64 && v <= std::numeric_limits<uint32_t>::max() ? Prim::kUint32 : Prim::kUint64);
        }
        if (!fits64) return Type::Primitive(Prim::kUint64);
        return Type::Primitive(v <= std::numeric_limits<int32_t>::max() ? Prim::kInt32
                                                                        : Prim::kInt64);
      }
      case Token::Kind::kString: {
        std::string s = upper(tok.suffix);
        if (s == "U") return Type::Primitive(Prim::kUtf8);
        if (s == "Y") return Type::Primitive(Prim::kYson);
        if (s == "J") return Type::Primitive(Prim::kJson);
        return Type::Primitive(Prim::kString);
      }
      case Token::Kind::kParam: {
        auto it = declared_.find(tok.value);
        if (it == declared_.end()) return std::nullopt;
        return it->second;
      }
      case Token::Kind::kIdent:
        if (kw(b, "TRUE") || kw(b, "FALSE")) return Type::Primitive(Prim::kBool);
        if (kw(b, "NULL")) return Type::Null();
        return lookupColumn(nullptr, tok.value, scope);
      case Token::Kind::kQuoted:
        return lookupColumn(nullptr, tok.value, scope);
      default:
        return std::nullopt;
    }
  }
  if (e - b == 3 && isName(b) && punct(b + 1, ".") && isName(b + 2)) {
    std::string qualifier = nameOf(b);
    return lookupColumn(&qualifier, t_[b + 2].value, scope);
  }
  if (t_[b].kind == Token::Kind::kIdent && punct(b + 1, "(") && matchParen(b + 1, e) == e - 1) {
    return inferFunction(b, e, scope);
  }
  return std::nullopt;
}

std::optional<Type> Translator::inferFunction(size_t b, size_t e, const Scope& scope) {
  const std::string name = upper(t_[b].text);
  auto args = splitCommas(b + 2, e - 1);
  auto argType = [&](size_t k) -> std::optional<Type> {
    if (k >= args.size()) return std::nullopt;
    size_t ab = args[k].first;
    if (kw(ab, "DISTINCT") || kw(ab, "ALL")) ++ab;
    return inferExpr(ab, args[k].second, scope);
  };
  if (name == "COUNT") return Type::Primitive(Prim::kUint64);
  if (name == "CAST") {
    size_t as = findTop(b + 2, e - 1, {"AS"});
    std::string text;
    for (size_t i = as + 1; i < e - 1; ++i) text += t_[i].text;
    auto type = Type::Parse(text);
    if (!type) return std::nullopt;
    return type->AsOptional();
  }
  if (name == "SUM" || name == "AVG") {
    auto arg = argType(0);
    if (!arg) return std::nullopt;
    if (arg->kind == Type::Kind::kDecimal) return Type::Decimal(35, arg->scale, true);
    if (arg->IsPrimitive(Prim::kInterval)) return Type::Primitive(Prim::kInterval, true);
    if (name == "AVG" && arg->IsInteger()) return Type::Primitive(Prim::kDouble, true);
    if (arg->IsSignedInteger()) return Type::Primitive(Prim::kInt64, true);
    if (arg->IsUnsignedInteger()) return Type::Primitive(Prim::kUint64, true);
    if (arg->IsFloating()) {
      functions_[b] = name == "SUM" ? "ydb_float_sum" : "ydb_float_avg";
      return Type::Primitive(Prim::kDouble, true);
    }
    return std::nullopt;
  }
  if (name == "MIN" || name == "MAX" || name == "SOME") {
    auto arg = argType(0);
    if (!arg) return std::nullopt;
    return arg->AsOptional();
  }
  if (name == "MEDIAN" || name == "PERCENTILE") {
    auto arg = argType(0);
    if (!arg) return std::nullopt;
    if (arg->IsInteger() || arg->IsFloating() || arg->kind == Type::Kind::kDecimal) {
      return Type::Primitive(Prim::kDouble, true);
    }
    return arg->AsOptional();
  }
  if (name == "COALESCE" || name == "NVL") {
    std::optional<Type> result;
    bool all_optional = true;
    for (size_t k = 0; k < args.size(); ++k) {
      auto arg = argType(k);
      if (!arg) return std::nullopt;
      if (!result && arg->kind != Type::Kind::kNull) result = *arg;
      all_optional = all_optional && arg->optional;
    }
    if (!result) return std::nullopt;
    return all_optional ? result->AsOptional() : result->AsRequired();
  }
  if (name == "IF" || name == "IIF") {
    auto a = argType(1);
    auto c = argType(2);
    if (!a) return std::nullopt;
    return (c && c->optional) ? a->AsOptional() : *a;
  }
  if (name == "LENGTH" || name == "LEN") {
    auto arg = argType(0);
    return Type::Primitive(Prim::kUint32, !arg || arg->optional);
  }
  if (name == "ABS" || name == "LOWER" || name == "UPPER" || name == "SUBSTRING") return argType(0);
  if (name == "CURRENTUTCTIMESTAMP") return Type::Primitive(Prim::kTimestamp);
  if (name == "CURRENTUTCDATE") return Type::Primitive(Prim::kDate);
  if (kTypedLiterals.count(name)) {
    auto type = typedLiteralType(b, args);
    if (!type) return std::nullopt;
    bool literal = !args.empty() && args[0].second - args[0].first == 1 &&
                   (t_[args[0].first].kind == Token::Kind::kString ||
                    t_[args[0].first].kind == Token::Kind::kNumber);
    return literal ? *type : type->AsOptional();
  }
  return std::nullopt;
}

std::string Translator::emitTypedLiteral(size_t i, size_t close) {
  auto args = splitCommas(i + 2, close);
  if (upper(t_[i].text) == "DECIMAL" && args.size() != 3) {
    error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR, "Decimal literal takes a value, precision and scale"};
    return "";
  }
  auto type = typedLiteralType(i, args);
  if (!type || args.empty()) {
    error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR, "bad " + t_[i].text + " literal"};
    return "";
  }
  auto [ab, ae] = args[0];
  if (ae - ab == 1 &&
      (t_[ab].kind == Token::Kind::kString || t_[ab].kind == Token::Kind::kNumber)) {
    StorageValue input;
    if (t_[ab].kind == Token::Kind::kString) {
      input = t_[ab].value;
    } else if (t_[ab].value.find_first_of(".eE") != std::string::npos) {
      input = std::strtod(t_[ab].value.c_str(), nullptr);
    } else {
      input = t_[ab].value;  // as text, so that Uint64 beyond the Int64 range parses
    }
    auto stored = ToStorage(*type, input);
    if (!stored) {
      error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR,
                        "Invalid value \"" + t_[ab].value + "\" for type " + type->BaseText()};
      return "";
    }
    return SqlLiteral(*stored);
  }
  return "ydb_cast(" + emit(ab, ae) + ", '" + type->BaseText() + "')";
}

std::string Translator::emit(size_t b, size_t e) {
  std::string out;
  for (size_t i = b; i < e && !error_; ++i) {
    const Token& tok = t_[i];
    if (!out.empty()) out += ' ';
    size_t last = i;
    switch (tok.kind) {
      case Token::Kind::kIdent: {
        std::string word = upper(tok.text);
        if (punct(i + 1, "(")) {
          size_t close = matchParen(i + 1, t_.size());
          if (close >= t_.size()) {
            error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR, "unbalanced parentheses after " + tok.text};
            return out;
          }
          if (word == "CAST") {
            size_t as = findTop(i + 2, close, {"AS"});
            std::string type_text;
            for (size_t k = as + 1; k < close; ++k) type_text += t_[k].text;
            auto type = Type::Parse(type_text);
            if (as >= close || !type) {
              error_ =
                  YqlError{Ydb::StatusIds::GENERIC_ERROR, "unsupported CAST target '" + type_text + "'"};
              return out;
            }
            out += "ydb_cast(" + emit(i + 2, as) + ", '" + type->BaseText() + "')";
            last = i = close;
            break;
          }
          if (kTypedLiterals.count(word)) {
            out += emitTypedLiteral(i, close);
            last = i = close;
            break;
          }
          if (auto it = functions_.find(i); it != functions_.end()) {
            out += it->second;
          } else if (word == "MEDIAN") {
            out += "ydb_median";
          } else if (word == "PERCENTILE") {
            out += "ydb_percentile";
          } else if (word == "SOME") {
            out += "ydb_some";
          } else if (word == "IF") {
            out += "iif";
          } else if (word == "NVL") {
            out += "coalesce";
          } else if (word == "LEN") {
            out += "length";
          } else {
            out += tok.text;
          }
          break;
        }
        out += word == "ILIKE" ? std::string("GLOB") : tok.text;
        break;
      }
      case Token::Kind::kQuoted: {
        std::string name = NormalizePath(tok.value, database_);
        if (name == kPartitionStatsPath) reads_partition_stats_ = true;
        out += QuoteIdentifier(name);
        break;
      }
      case Token::Kind::kString:
        out += SqlLiteral(StorageValue(tok.value));
        break;
      case Token::Kind::kNumber: {
        int64_t v = 0;
        bool integer = tok.value.find_first_of(".eE") == std::string::npos;
        auto [end, ec] = std::from_chars(tok.value.data(), tok.value.data() + tok.value.size(), v);
        if (integer && ec != std::errc() && i > 0 && (kw(i - 1, "LIMIT") || kw(i - 1, "OFFSET"))) {
          // LIMIT/OFFSET beyond the Int64 range mean "no limit" (SQLite's limits are signed).
          out += kw(i - 1, "LIMIT") ? "-1" : "9223372036854775807";
        } else {
          out += tok.value;
        }
        break;
      }
      case Token::Kind::kParam:
        out += tok.text;
        break;
      case Token::Kind::kPunct:
        out += tok.text == "==" ? std::string("=") : tok.text;
        break;
    }
    for (size_t k = (last == i ? i : last); k <= last; ++k) {
      auto it = insert_after_.find(k);
      if (it != insert_after_.end()) out += it->second;
    }
  }
  return out;
}

std::optional<YqlError> Translator::translateCreate(TranslatedStatement& out) {
  size_t i = 2;
  if (kw(i, "IF") && kw(i + 1, "NOT") && kw(i + 2, "EXISTS")) {
    out.if_exists = true;
    i += 3;
  }
  if (!isName(i)) return syntaxError("CREATE TABLE: table name expected");
  out.table.path = nameOf(i++);
  if (!punct(i, "(")) return syntaxError("CREATE TABLE: column list expected");
  size_t close = matchParen(i, t_.size());
  if (close >= t_.size()) return syntaxError("CREATE TABLE: unbalanced parentheses");
  for (auto [b, e] : splitCommas(i + 1, close)) {
    if (kw(b, "PRIMARY") && kw(b + 1, "KEY") && punct(b + 2, "(")) {
      for (auto [kb, ke] : splitCommas(b + 3, matchParen(b + 2, e))) {
        if (ke - kb != 1 || !isName(kb)) return syntaxError("PRIMARY KEY: column name expected");
        out.table.primary_key.push_back(t_[kb].value);
      }
      continue;
    }
    if (kw(b, "INDEX") || kw(b, "FAMILY") || kw(b, "CHANGEFEED")) continue;
    if (!isName(b)) return syntaxError("CREATE TABLE: column name expected");
    ColumnDef column;
    column.name = t_[b].value;
    size_t type_end = b + 1;
    int depth = 0;
    while (type_end < e && (depth > 0 || !(kw(type_end, "NOT") || kw(type_end, "NULL") ||
                                           kw(type_end, "FAMILY") || kw(type_end, "DEFAULT")))) {
      if (punct(type_end, "(") || punct(type_end, "<")) ++depth;
      if (punct(type_end, ")") || punct(type_end, ">")) --depth;
      ++type_end;
    }
    std::string type_text;
    for (size_t k = b + 1; k < type_end; ++k) type_text += t_[k].text;
    auto type = Type::Parse(type_text);
    if (!type || type->kind == Type::Kind::kNull) {
      return syntaxError("CREATE TABLE: unsupported type '" + type_text + "' of column " +
                         column.name);
    }
    column.type = type->AsOptional();
    if (kw(type_end, "NOT") && kw(type_end + 1, "NULL")) column.type = type->AsRequired();
    out.table.columns.push_back(std::move(column));
  }
  if (out.table.primary_key.empty()) return syntaxError("CREATE TABLE: PRIMARY KEY is required");
  bool keys_required = true;
  for (const auto& key : out.table.primary_key) {
    auto it = std::find_if(out.table.columns.begin(), out.table.columns.end(),
                           [&](const ColumnDef& c) { return c.name == key; });
    if (it == out.table.columns.end()) {
      return syntaxError("CREATE TABLE: key column " + key + " is not defined");
    }
    keys_required = keys_required && !it->type.optional;
  }
  auto is_key = [&](const std::string& name) {
    return std::find(out.table.primary_key.begin(), out.table.primary_key.end(), name) !=
           out.table.primary_key.end();
  };
  std::string sql = "CREATE TABLE ";
  if (out.if_exists) sql += "IF NOT EXISTS ";
  sql += QuoteIdentifier(out.table.path) + " (";
  std::string triggers;
  for (const auto& column : out.table.columns) {
    sql += QuoteIdentifier(column.name) + " " + DeclType(column.type);
    if (!column.type.optional && is_key(column.name)) sql += " NOT NULL";
    sql += ", ";
    if (!column.type.optional && !is_key(column.name)) {
      // SQLite checks NOT NULL before an upsert turns into an update, which would refuse
      // UPSERTs that leave such a column out; triggers check the row as written instead.
      for (const char* event : {"INSERT", "UPDATE"}) {
        triggers +=
            "; CREATE TRIGGER " +
            QuoteIdentifier(out.table.path + "/" + column.name + "/" + event) + " AFTER " + event +
            " ON " + QuoteIdentifier(out.table.path) + " WHEN NEW." + QuoteIdentifier(column.name) +
            " IS NULL BEGIN SELECT RAISE(ABORT, 'NOT NULL constraint failed: " + column.name +
            "'); END";
      }
    }
  }
  sql += "PRIMARY KEY (";
  for (size_t k = 0; k < out.table.primary_key.size(); ++k) {
    sql += (k ? ", " : "") + QuoteIdentifier(out.table.primary_key[k]);
  }
  // Rows then come back in key order, as YDB returns them from a single partition.
  sql += keys_required ? ")) WITHOUT ROWID" : "))";
  sql += triggers;
  out.kind = TranslatedStatement::Kind::kCreateTable;
  out.sql = std::move(sql);
  return std::nullopt;
}

std::optional<YqlError> Translator::translateWrite(TranslatedStatement& out) {
  const std::string verb = upper(t_[0].text);
  if (!kw(1, "INTO") || !isName(2)) return syntaxError(verb + ": INTO <table> expected");
  std::string path = nameOf(2);
  auto def = lookup_(path);
  if (def == nullptr) {
    return YqlError{Ydb::StatusIds::SCHEME_ERROR,
                    "Cannot find table 'db.[" + database_ + "/" + path +
                        "]' because it does not exist or you do not have access permissions."};
  }
  size_t i = 3;
  std::vector<std::string> columns;
  if (punct(i, "(") && !kw(i + 1, "SELECT")) {
    size_t close = matchParen(i, t_.size());
    for (auto [b, e] : splitCommas(i + 1, close)) {
      if (e - b != 1 || !isName(b)) return syntaxError(verb + ": column name expected");
      columns.push_back(t_[b].value);
    }
    i = close + 1;
  }
  if (columns.empty()) {
    for (const auto& column : def->columns) columns.push_back(column.name);
  }
  std::string sql = verb == "REPLACE" ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
  sql += QuoteIdentifier(path) + " (";
  for (size_t k = 0; k < columns.size(); ++k) sql += (k ? ", " : "") + QuoteIdentifier(columns[k]);
  sql += ") ";
  // Values that need converting for their columns are read from the source's rows, which a
  // common table expression names by position.
  const std::string rows = QuoteIdentifier("__ydb_lite_rows");
  std::string names, values;
  bool converts = false;
  for (size_t k = 0; k < columns.size(); ++k) {
    std::string name = QuoteIdentifier(std::to_string(k));
    std::string value = storedAs(*def, columns[k], name);
    converts = converts || value != name;
    names += (k ? ", " : "") + name;
    values += (k ? ", " : "") + value;
  }
  const bool select_source = kw(i, "SELECT") || (punct(i, "(") && kw(i + 1, "SELECT"));
  // SQLite needs a WHERE before ON CONFLICT to parse an upsert from a SELECT.
  if (converts) {
    sql = "WITH " + rows + " (" + names + ") AS (" + emit(i, t_.size()) + ") " + sql + "SELECT " +
          values + " FROM " + rows + " WHERE true";
  } else if (verb == "UPSERT" && select_source) {
    sql += "SELECT * FROM (" + emit(i, t_.size()) + ") WHERE true";
  } else {
    sql += emit(i, t_.size());
  }
  if (verb == "UPSERT") {
    std::string updates;
    for (const auto& column : columns) {
      if (std::find(def->primary_key.begin(), def->primary_key.end(), column) !=
          def->primary_key.end()) {
        continue;
      }
      updates += (updates.empty() ? "" : ", ") + QuoteIdentifier(column) + " = excluded." +
                 QuoteIdentifier(column);
    }
    sql += updates.empty() ? " ON CONFLICT DO NOTHING" : " ON CONFLICT DO UPDATE SET " + updates;
  }
  out.kind = TranslatedStatement::Kind::kModify;
  out.sql = std::move(sql);
  return std::nullopt;
}

std::optional<YqlError> Translator::translateUpdate(TranslatedStatement& out) {
  out.kind = TranslatedStatement::Kind::kModify;
  const size_t end = t_.size();
  const size_t set = findTop(1, end, {"SET"});
  auto def = isName(1) ? lookup_(nameOf(1)) : nullptr;
  if (def == nullptr || set == end) {
    out.sql = emit(0, end);  // SQLite tells what is wrong
    return std::nullopt;
  }
  const size_t where = findTop(set + 1, end, {"WHERE"});
  std::string sql = emit(0, set + 1);
  const char* separator = " ";
  for (auto [b, e] : splitCommas(set + 1, where)) {
    sql += separator;
    separator = ", ";
    if (e - b > 2 && isName(b) && punct(b + 1, "=")) {
      sql += emit(b, b + 2) + " " + storedAs(*def, t_[b].value, emit(b + 2, e));
    } else {
      sql += emit(b, e);
    }
  }
  if (where < end) sql += " " + emit(where, end);
  out.sql = std::move(sql);
  return std::nullopt;
}

std::optional<YqlError> Translator::Translate(TranslatedStatement& out) {
  const std::string head = upper(t_[0].text);
  std::optional<YqlError> result;
  if (head == "PRAGMA" || head == "COMMIT" || head == "BEGIN" || head == "ROLLBACK" ||
      head == "USE") {
    out.kind = TranslatedStatement::Kind::kNoop;
  } else if (head == "CREATE" && kw(1, "TABLE")) {
    result = translateCreate(out);
  } else if (head == "DROP" && kw(1, "TABLE")) {
    size_t i = 2;
    if (kw(i, "IF") && kw(i + 1, "EXISTS")) {
      out.if_exists = true;
      i += 2;
    }
    if (!isName(i)) return syntaxError("DROP TABLE: table name expected");
    out.table.path = nameOf(i);
    out.kind = TranslatedStatement::Kind::kDropTable;
    out.sql = std::string("DROP TABLE ") + (out.if_exists ? "IF EXISTS " : "") +
              QuoteIdentifier(out.table.path);
  } else if (head == "UPSERT" || head == "REPLACE" || head == "INSERT") {
    result = translateWrite(out);
  } else if (head == "UPDATE") {
    result = translateUpdate(out);
  } else if (head == "DELETE") {
    out.kind = TranslatedStatement::Kind::kModify;
    out.sql = emit(0, t_.size());
  } else if (head == "SELECT" || (head == "(" && kw(1, "SELECT"))) {
    size_t b = head == "(" ? 1 : 0;
    auto columns = analyzeSelect(b, head == "(" ? matchParen(0, t_.size()) : t_.size());
    for (auto& column : columns) out.column_types.push_back(column.type);
    out.kind = TranslatedStatement::Kind::kSelect;
    out.sql = emit(0, t_.size());
  } else {
    return syntaxError("unsupported statement '" + t_[0].text + "'");
  }
  if (error_) return error_;
  out.reads_partition_stats = reads_partition_stats_;
  return result;
}

}  // namespace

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
    Translator translator(statement, database, lookup, declared);
    if (auto error = translator.Translate(translated)) return error;
    if (translated.kind == TranslatedStatement::Kind::kNoop) continue;
    if (auto error = runner(translated, declared)) return error;
  }
  return std::nullopt;
}

}  // namespace tools::ydb_lite
