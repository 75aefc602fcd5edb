/*
 * Infers the YDB type and name of each result column of a SELECT by walking its tokens, without
 * building a syntax tree. analyzeSelect cuts the query into clauses, analyzeFrom turns the FROM
 * part into a scope of sources, and inferExpr types each select item against that scope, calling
 * inferFunction for calls and analyzeSelect again for subqueries. Token ranges are half-open, and
 * an empty type means that it cannot be told. The walk also has side effects that the translation
 * relies on: it records column aliases in insert_after_ and replacement function names in
 * functions_.
 */
#include <algorithm>
#include <set>

#include "tools/ydb-lite/values.h"
#include "tools/ydb-lite/yql_translator.h"

namespace tools::ydb_lite::detail {
namespace {

// Words that end the select list or the FROM part when they stand outside parentheses.
const std::set<std::string> kClauseWords = {"FROM",   "WHERE",     "GROUP",  "HAVING",
                                            "ORDER",  "LIMIT",     "OFFSET", "UNION",
                                            "EXCEPT", "INTERSECT", "WINDOW", "ASSUME"};
// Besides marking joins, these words are barred from being read as unquoted table aliases: in "a
// LEFT JOIN b", LEFT is not an alias of a.
const std::set<std::string> kJoinWords = {"LEFT", "RIGHT",   "FULL", "INNER", "CROSS",    "OUTER",
                                          "JOIN", "NATURAL", "SEMI", "ONLY",  "EXCLUSION"};

// Result type of arithmetic on two operands; it is optional when either operand is. A decimal wins
// over other types, and of two decimals the left one gives precision and scale. Float with Float
// stays Float, while Float with an integer becomes Double. Integers widen to at least 32 bits and
// turn signed if one side is: Int8 with Uint16 gives Int32, Uint32 with Int64 gives Int64.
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

}  // namespace

// Reads the sources between b and e from left to right, with the joins that connect them. A source
// becomes nullable when an outer join can fill its columns with NULL: in "a LEFT JOIN b" that is
// b, in "a RIGHT JOIN b" it is a, and with FULL both. Parsing stops at the first token that fits
// neither a source nor a join, and the sources found so far are returned.
Scope Translator::analyzeFrom(size_t b, size_t e) {
  Scope scope;
  size_t i = b;
  // Carries LEFT or FULL over to the source on the right of the join, which is only read in the
  // next round.
  bool pending_left = false;
  while (i < e) {
    Source source;
    if (punct(i, "(")) {
      size_t close = matchParen(i, e);
      // A parenthesis without SELECT is skipped as a whole and leaves a source with no known
      // columns.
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
      // Depth keeps the comma in "USING (a, b)" from being taken for the start of the next source.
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
    // Consumes a run such as LEFT SEMI JOIN up to and including JOIN, so the next round starts at
    // a source.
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
    // Affects the sources read so far; the right-hand one is still to come and is covered by
    // pending_left.
    if (right || full) {
      for (auto& s : scope) s.nullable = true;
    }
  }
  return scope;
}

// Types the select list of the query whose SELECT token is at b. The FROM part is analyzed before
// the items, since they are resolved against its scope.
std::vector<OutCol> Translator::analyzeSelect(size_t b, size_t e) {
  // Only the first part of a UNION decides names and types.
  static const std::set<std::string> kSetOps = {"UNION", "EXCEPT", "INTERSECT"};
  size_t set_op = findTop(b, e, kSetOps);
  if (set_op < e) {
    size_t next = set_op + 1;
    if (kw(next, "ALL") || kw(next, "DISTINCT")) ++next;
    // The result is dropped, but the call is needed for the aliases and function replacements it
    // records for the later parts. Further set operators are handled by the recursion.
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
        // Copies the column, so that making it optional does not alter the source in the scope.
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
        // Once a source has an alias, only the alias qualifies it; the table name no longer
        // matches.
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
    // The alias is cut off the expression, otherwise inferExpr would see AS and the name as part
    // of it.
    if (ie - ib >= 3 && kw(ie - 2, "AS") && isName(ie - 1)) {
      column.name = t_[ie - 1].value;
      expr_end = ie - 2;
    } else if (ie - ib == 1 && isName(ib)) {
      column.name = t_[ib].value;
    } else if (ie - ib == 3 && isName(ib) && punct(ib + 1, ".") && isName(ib + 2)) {
      column.name = t_[ib + 2].value;
    } else {
      // Numbered by the position of the item in the list, from zero: in "SELECT a, b + 1" the
      // second item becomes column1. The recorded alias makes SQLite report the same name.
      column.name = "column" + std::to_string(k);
      insert_after_[ie - 1] = " AS " + QuoteIdentifier(column.name);
    }
    column.type = inferExpr(ib, expr_end, scope);
    columns.push_back(std::move(column));
  }
  return columns;
}

// Finds a column by name, in all sources when qualifier is null. The first match in FROM order
// wins, even if its type is unknown. A column of a nullable source comes back optional whatever
// its own type says.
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

// Types the expression between b and e by finding its loosest operator outside parentheses and
// recursing into both sides. Single tokens, qualified names and calls end the recursion.
std::optional<Type> Translator::inferExpr(size_t b, size_t e, const Scope& scope) {
  // Strips only parentheses that enclose the whole range; in "(a) + (b)" the first one closes too
  // early and stays.
  while (b < e && punct(b, "(") && matchParen(b, e) == e - 1) {
    if (kw(b + 1, "SELECT")) {
      auto columns = analyzeSelect(b + 1, e - 1);
      if (columns.empty() || !columns[0].type) return std::nullopt;
      // A scalar subquery without rows yields NULL, so its type is optional even for a required
      // column.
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
  // The value e means that no such operator was found. Later hits overwrite earlier ones, so "a -
  // b - c" splits at the second minus, as left associativity demands.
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
    // Operators count only at depth zero, but the column lookups above run at any depth: in "NOT
    // (a = b)" an optional b still makes the result optional.
    if (depth != 0) continue;
    if ((t_[i].kind == Token::Kind::kIdent && kBoolWords.count(upper(t_[i].text))) ||
        (t_[i].kind == Token::Kind::kPunct && kComparisons.count(t_[i].text))) {
      boolean = true;
    }
    if (t_[i].kind != Token::Kind::kPunct || i == b) continue;
    // A sign that follows another operator is unary: in "a * -b" the split stays at the star. A
    // closing parenthesis counts as the end of an operand.
    const bool after_operand = !(t_[i - 1].kind == Token::Kind::kPunct && t_[i - 1].text != ")");
    if ((t_[i].text == "+" || t_[i].text == "-") && after_operand) additive = i;
    if ((t_[i].text == "*" || t_[i].text == "/" || t_[i].text == "%") && after_operand) {
      multiplicative = i;
    }
    if (t_[i].text == "||") concat = i;
  }
  // Needs no split, because logic and comparisons give Bool whatever their operands are.
  if (boolean) return Type::Primitive(Prim::kBool, optional_operand);
  if (concat < e) {
    auto l = inferExpr(b, concat, scope);
    auto r = inferExpr(concat + 1, e, scope);
    if (!l || !r) return std::nullopt;
    // Only Utf8 joined with Utf8 stays Utf8; other known pairs become String.
    bool utf8 = l->IsPrimitive(Prim::kUtf8) && r->IsPrimitive(Prim::kUtf8);
    return Type::Primitive(utf8 ? Prim::kUtf8 : Prim::kString, l->optional || r->optional);
  }
  // Additive operators bind looser, so "a + b * c" splits at the plus and types the product as its
  // right side.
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
        // Hexadecimal digits may include an "e", so 0x1e must not be taken for a number with an
        // exponent.
        bool real = tok.value.find_first_of(".eE") != std::string::npos &&
                    tok.value.rfind("0x", 0) != 0 && tok.value.rfind("0X", 0) != 0;
        if (s == "F") return Type::Primitive(Prim::kFloat);
        if (real) return Type::Primitive(Prim::kDouble);
        if (s == "T") return Type::Primitive(Prim::kInt8);
        if (s == "UT") return Type::Primitive(Prim::kUint8);
        if (s == "S") return Type::Primitive(Prim::kInt16);
        if (s == "US") return Type::Primitive(Prim::kUint16);
        if (s == "L") return Type::Primitive(Prim::kInt64);
        if (s == "UL") return Type::Primitive(Prim::kUint64);
        int64_t v = 0;
        // A value above the Int64 range fails to parse here and becomes Uint64. Without a suffix,
        // 42 is Int32 and 3000000000 is Int64; with U, 3000000000 is Uint32 and 5000000000 is
        // Uint64.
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
        // Tested before the columns, so an unquoted TRUE, FALSE or NULL never resolves to a
        // column.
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
  // The closing parenthesis must be the last token, so that the call spans the whole expression.
  if (t_[b].kind == Token::Kind::kIdent && punct(b + 1, "(") && matchParen(b + 1, e) == e - 1) {
    return inferFunction(b, e, scope);
  }
  return std::nullopt;
}

// Types a call whose name is at b and whose closing parenthesis is at e - 1. Functions not listed
// here give an empty type.
std::optional<Type> Translator::inferFunction(size_t b, size_t e, const Scope& scope) {
  const std::string name = upper(t_[b].text);
  auto args = splitCommas(b + 2, e - 1);
  // Infers an argument on demand and skips a leading DISTINCT or ALL; a missing argument counts as
  // unknown.
  auto arg_type = [&](size_t k) -> std::optional<Type> {
    if (k >= args.size()) return std::nullopt;
    size_t ab = args[k].first;
    if (kw(ab, "DISTINCT") || kw(ab, "ALL")) ++ab;
    return inferExpr(ab, args[k].second, scope);
  };
  // Required, since a count over no rows is 0 and not NULL.
  if (name == "COUNT") return Type::Primitive(Prim::kUint64);
  if (name == "CAST") {
    size_t as = findTop(b + 2, e - 1, {"AS"});
    std::string text;
    for (size_t i = as + 1; i < e - 1; ++i) text += t_[i].text;
    auto type = Type::Parse(text);
    if (!type) return std::nullopt;
    // A failed cast yields NULL, so the result is optional even when the target type is not.
    return type->AsOptional();
  }
  // The results are optional because an aggregate over no rows is NULL. Decimals widen to
  // precision 35 and keep their scale.
  if (name == "SUM" || name == "AVG") {
    auto arg = arg_type(0);
    if (!arg) return std::nullopt;
    if (arg->kind == Type::Kind::kDecimal) return Type::Decimal(35, arg->scale, true);
    if (arg->IsPrimitive(Prim::kInterval)) return Type::Primitive(Prim::kInterval, true);
    // Must come before the integer checks below, which would type AVG(Int32) as Int64.
    if (name == "AVG" && arg->IsInteger()) return Type::Primitive(Prim::kDouble, true);
    if (arg->IsSignedInteger()) return Type::Primitive(Prim::kInt64, true);
    if (arg->IsUnsignedInteger()) return Type::Primitive(Prim::kUint64, true);
    if (arg->IsFloating()) {
      // A stored NaN is the text "nan", which SQLite's own SUM and AVG would count as 0. The
      // replacement is chosen here because it depends on the argument type.
      functions_[b] = name == "SUM" ? "ydb_float_sum" : "ydb_float_avg";
      return Type::Primitive(Prim::kDouble, true);
    }
    return std::nullopt;
  }
  if (name == "MIN" || name == "MAX" || name == "SOME") {
    auto arg = arg_type(0);
    if (!arg) return std::nullopt;
    return arg->AsOptional();
  }
  if (name == "MEDIAN" || name == "PERCENTILE") {
    auto arg = arg_type(0);
    if (!arg) return std::nullopt;
    if (arg->IsInteger() || arg->IsFloating() || arg->kind == Type::Kind::kDecimal) {
      return Type::Primitive(Prim::kDouble, true);
    }
    return arg->AsOptional();
  }
  // The first argument that is not a bare NULL gives the type, and one required argument makes the
  // result required: COALESCE(x, 0) with an optional Int32 x is a plain Int32.
  if (name == "COALESCE" || name == "NVL") {
    std::optional<Type> result;
    bool all_optional = true;
    for (size_t k = 0; k < args.size(); ++k) {
      auto arg = arg_type(k);
      if (!arg) return std::nullopt;
      if (!result && arg->kind != Type::Kind::kNull) result = *arg;
      all_optional = all_optional && arg->optional;
    }
    if (!result) return std::nullopt;
    return all_optional ? result->AsOptional() : result->AsRequired();
  }
  if (name == "IF" || name == "IIF") {
    auto a = arg_type(1);
    auto c = arg_type(2);
    if (!a) return std::nullopt;
    // The type comes from the first branch; the second can only add optionality.
    return (c && c->optional) ? a->AsOptional() : *a;
  }
  if (name == "LENGTH" || name == "LEN") {
    auto arg = arg_type(0);
    // The length type is known even if the argument is not, and then counts as optional.
    return Type::Primitive(Prim::kUint32, !arg || arg->optional);
  }
  if (name == "ABS" || name == "LOWER" || name == "UPPER" || name == "SUBSTRING")
    return arg_type(0);
  if (name == "CURRENTUTCTIMESTAMP") return Type::Primitive(Prim::kTimestamp);
  if (name == "CURRENTUTCDATE") return Type::Primitive(Prim::kDate);
  if (kTypedLiterals.count(name)) {
    auto type = typedLiteralType(b, args);
    if (!type) return std::nullopt;
    bool literal = !args.empty() && args[0].second - args[0].first == 1 &&
                   (t_[args[0].first].kind == Token::Kind::kString ||
                    t_[args[0].first].kind == Token::Kind::kNumber);
    // A single string or number token gives the plain type; with another argument the conversion
    // may fail at run time, so the result is optional.
    return literal ? *type : type->AsOptional();
  }
  return std::nullopt;
}

}  // namespace tools::ydb_lite::detail
