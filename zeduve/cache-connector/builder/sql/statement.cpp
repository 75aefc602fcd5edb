/*
 * Builds SQL expression trees and renders them, or a whole SELECT, to text in one dialect. The
 * builder functions wrap their arguments in constant nodes without checking them; problems such as
 * an empty name or a wrong number of placeholders surface as errors at rendering. One renderer
 * walks the tree recursively and appends to a single output string, sending names and text values
 * through the dialect's quoting. The first error ends the walk, and the entry points then drop the
 * partial text.
 */
#include "zeduve/cache-connector/builder/sql/statement.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "zeduve/cache-connector/builder/sql/number.h"

namespace zeduve::cache_connector::builder::sql {

std::string_view OpText(Op op) {
  switch (op) {
    case Op::kEq:
      return "=";
    case Op::kNeq:
      return "!=";
    case Op::kIs:
      return "IS";
    case Op::kIsNot:
      return "IS NOT";
    case Op::kGt:
      return ">";
    case Op::kGte:
      return ">=";
    case Op::kLt:
      return "<";
    case Op::kLte:
      return "<=";
    case Op::kIn:
      return "IN";
    case Op::kNotIn:
      return "NOT IN";
    case Op::kLike:
      return "LIKE";
    case Op::kNotLike:
      return "NOT LIKE";
    case Op::kILike:
      return "ILIKE";
    case Op::kNotILike:
      return "NOT ILIKE";
  }
  // Reached only by a value that matches none of the cases above.
  return "";
}

// The node is constant from here on, so expressions can share a subtree without one changing the
// other.
Expr makeExpr(Node node) { return Expr(std::make_shared<const Node>(std::move(node))); }

// True for an And or Or without members, which has a node but renders to no text.
bool Expr::IsEmptyList() const {
  return node_ && (node_->kind == Node::Kind::kAnd || node_->kind == Node::Kind::kOr) &&
         node_->args.empty();
}

Expr Ident(std::vector<std::string> parts) {
  return makeExpr({.kind = Node::Kind::kIdent, .parts = std::move(parts)});
}

// Keeps empty parts and always returns at least one: "a.b" gives {"a", "b"}, "a." gives {"a", ""},
// and an empty text gives {""}.
std::vector<std::string> SplitAtDots(std::string_view text) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Only two or three parts count as a qualified name. "t.c" becomes two quoted names, while
// "a.b.c.d" stays one name with the dots inside its quotes.
Expr ParseColumnRef(std::string_view text) {
  std::vector<std::string> parts = SplitAtDots(text);
  if (parts.size() != 2 && parts.size() != 3) parts = {std::string(text)};
  return Ident(std::move(parts));
}

// Unlike `Ident`, every part is written, empty ones included, and an empty path is no error.
Expr QuotedPath(std::vector<std::string> parts) {
  return makeExpr({.kind = Node::Kind::kQuotedPath, .parts = std::move(parts)});
}

// The fragment goes into the statement unquoted. Outside text belongs in `args`, as `Val` or
// `Ident`, with one "?" for each argument.
Expr Literal(std::string fragment, std::vector<Expr> args) {
  return makeExpr(
      {.kind = Node::Kind::kLiteral, .text = std::move(fragment), .args = std::move(args)});
}

Expr Val(common::Value value) {
  return makeExpr({.kind = Node::Kind::kValue, .value = std::move(value)});
}

// The type is written as it stands, without quoting or checking, so it has to be valid SQL
// already.
Expr Cast(Expr expr, std::string type) {
  return makeExpr({.kind = Node::Kind::kCast, .text = std::move(type), .args = {std::move(expr)}});
}

Expr Compare(Expr left, Op op, Expr right) {
  return makeExpr(
      {.kind = Node::Kind::kCompare, .op = op, .args = {std::move(left), std::move(right)}});
}

Expr Func(std::string name, std::vector<Expr> args) {
  return makeExpr({.kind = Node::Kind::kFunc, .text = std::move(name), .args = std::move(args)});
}

Expr Aliased(Expr expr, Expr alias) {
  return makeExpr({.kind = Node::Kind::kAliased, .args = {std::move(expr), std::move(alias)}});
}

Expr Tuple(std::vector<Expr> members) {
  return makeExpr({.kind = Node::Kind::kTuple, .args = std::move(members)});
}

// Drops conditions that would render to nothing, which would otherwise leave a dangling AND or OR
// between members.
void AppendCondition(std::vector<Expr>& list, Expr condition) {
  if (condition.empty() || condition.IsEmptyList()) return;
  list.push_back(std::move(condition));
}

namespace {

// If every member is dropped, the result is itself an empty list, so an enclosing And or Or drops
// it in turn.
Expr conditionList(Node::Kind kind, std::vector<Expr> members) {
  std::vector<Expr> kept;
  kept.reserve(members.size());
  for (auto& member : members) AppendCondition(kept, std::move(member));
  return makeExpr({.kind = kind, .args = std::move(kept)});
}

// Keeps only a reference to the dialect, which must outlive the renderer. Methods append to `out`
// and may leave it half written when they return an error.
class Renderer {
 public:
  explicit Renderer(const Dialect& dialect) : dialect_(dialect) {}

  base::Error Statement(const Select& s, std::string& out) {
    out += "SELECT ";
    if (s.columns.empty()) {
      out += '*';
    } else if (auto err = list(s.columns, out)) {
      return err;
    }
    if (!s.from.empty()) {
      out += " FROM ";
      if (auto err = expr(s.from, out)) return err;
    }
    for (const Join& join : s.joins) {
      out += ' ';
      out += join.keyword;
      out += ' ';
      if (auto err = expr(join.table, out)) return err;
      out += " ON ";
      if (auto err = expr(join.on, out)) return err;
    }
    if (!s.where.empty()) {
      // Rendered aside first, because an And or Or without members yields no text and the WHERE
      // keyword must then be left out too.
      std::string condition;
      if (auto err = expr(s.where, condition)) return err;
      if (!condition.empty()) out += " WHERE " + condition;
    }
    if (!s.group_by.empty()) {
      out += " GROUP BY ";
      if (auto err = list(s.group_by, out)) return err;
    }
    for (size_t i = 0; i < s.order_by.size(); ++i) {
      out += i == 0 ? " ORDER BY " : ", ";
      if (auto err = expr(s.order_by[i].expr, out)) return err;
      out += s.order_by[i].ascending ? " ASC" : " DESC";
    }
    // YQL (like SQLite and MySQL) takes an offset only after a limit: an offset alone follows
    // the largest limit, which keeps every row after it.
    const uint64_t limit =
        s.limit == 0 && s.offset != 0 ? std::numeric_limits<uint64_t>::max() : s.limit;
    if (limit != 0) fmt::format_to(std::back_inserter(out), " LIMIT {}", limit);
    if (s.offset != 0) fmt::format_to(std::back_inserter(out), " OFFSET {}", s.offset);
    return {};
  }

  base::Error expr(const Expr& e, std::string& out) {
    const Node* n = e.node();
    // An expression without a node writes nothing and is not an error.
    if (n == nullptr) return {};
    return node(*n, out);
  }

 private:
  base::Error list(const std::vector<Expr>& exprs, std::string& out) {
    for (size_t i = 0; i < exprs.size(); ++i) {
      if (i > 0) out += ", ";
      if (auto err = expr(exprs[i], out)) return err;
    }
    return {};
  }

  base::Error node(const Node& node, std::string& out) {
    const Node* n = &node;
    switch (n->kind) {
      case Node::Kind::kIdent:
        return ident(n->parts, out);
      case Node::Kind::kQuotedPath:
        for (size_t i = 0; i < n->parts.size(); ++i) {
          if (i > 0) out += '.';
          dialect_.AppendIdentifier(out, n->parts[i]);
        }
        return {};
      case Node::Kind::kLiteral:
        return literal(*n, out);
      case Node::Kind::kValue:
        return value(n->value, out);
      case Node::Kind::kCast:
        out += "CAST(";
        if (auto err = expr(n->args[0], out)) return err;
        out += " AS ";
        out += n->text;
        out += ')';
        return {};
      case Node::Kind::kCompare:
        // Each comparison brings its own parentheses, so it keeps its grouping inside a cast,
        // another comparison or a fragment.
        out += '(';
        if (auto err = expr(n->args[0], out)) return err;
        out += ' ';
        out += opText(n->op, n->args[1]);
        out += ' ';
        if (auto err = expr(n->args[1], out)) return err;
        out += ')';
        return {};
      case Node::Kind::kFunc:
        out += n->text;
        out += '(';
        if (auto err = list(n->args, out)) return err;
        out += ')';
        return {};
      case Node::Kind::kAliased:
        if (auto err = expr(n->args[0], out)) return err;
        out += " AS ";
        return expr(n->args[1], out);
      case Node::Kind::kTuple:
        out += '(';
        if (auto err = list(n->args, out)) return err;
        out += ')';
        return {};
      case Node::Kind::kAnd:
      case Node::Kind::kOr:
        return conditions(*n, out);
      case Node::Kind::kSubquery:
        out += '(';
        // A sub-query is part of the statement and is written in the statement's dialect.
        if (auto err = Statement(*n->select, out)) return err;
        out += ')';
        return {};
    }
    return {};
  }

  // Swaps the operator only for IS and IS NOT in a dialect that compares them with NULL alone.
  // There, x IS TRUE becomes x IS NOT DISTINCT FROM TRUE, while x IS NULL stays as it is.
  std::string_view opText(Op op, const Expr& right) const {
    const bool is = op == Op::kIs || op == Op::kIsNot;
    if (!is || !dialect_.options().is_null_only || isNull(right)) return OpText(op);
    return op == Op::kIs ? "IS NOT DISTINCT FROM" : "IS DISTINCT FROM";
  }

  // Recognises only a JSON null value. A fragment spelling NULL does not count and gets the
  // DISTINCT FROM form, which matches NULL as well.
  static bool isNull(const Expr& e) {
    const Node* n = e.node();
    if (n == nullptr || n->kind != Node::Kind::kValue) return false;
    const auto* json = std::get_if<boost::json::value>(&n->value);
    return json != nullptr && json->is_null();
  }

  // Skips empty parts, so an absent schema needs no special case: {"", "orders"} gives just the
  // quoted orders. `written`, not the index, decides on the dot, since the first part may be the
  // skipped one.
  base::Error ident(const std::vector<std::string>& parts, std::string& out) {
    bool written = false;
    for (const auto& part : parts) {
      if (part.empty()) continue;
      if (written) out += '.';
      dialect_.AppendIdentifier(out, part);
      written = true;
    }
    if (!written) {
      return base::Error::New(
          "empty identifier: a schema, table or column name is required where a name is expected");
    }
    return {};
  }

  base::Error literal(const Node& n, std::string& out) {
    // Without arguments there is nothing to put in: a query text wrapped as a fragment may hold
    // question marks of its own, in its strings and comments.
    if (n.args.empty()) {
      out += n.text;
      return {};
    }
    // With arguments present, every "?" of the fragment is a placeholder, even one inside a quoted
    // string.
    size_t next = 0;
    for (char c : n.text) {
      if (c != '?') {
        out += c;
        continue;
      }
      // Too many placeholders: stop before reading past the arguments and let the count below
      // report it.
      if (next == n.args.size()) break;
      if (auto err = expr(n.args[next++], out)) return err;
    }
    // Counted in the fragment, not in the output, where argument values may hold question marks.
    // It catches both mismatches: "? + ?" with one argument, and "?" with two.
    const auto placeholders = static_cast<size_t>(std::count(n.text.begin(), n.text.end(), '?'));
    if (placeholders != n.args.size()) {
      return base::Errorf("literal fragment has {} placeholders but {} arguments", placeholders,
                          n.args.size());
    }
    return {};
  }

  base::Error conditions(const Node& n, std::string& out) {
    // A single member needs no joining and gets no extra parentheses. Two or more are wrapped, so
    // an Or inside an And keeps its meaning: (a AND (b OR c)).
    if (n.args.size() == 1) return expr(n.args[0], out);
    if (n.args.empty()) return {};
    out += '(';
    for (size_t i = 0; i < n.args.size(); ++i) {
      if (i > 0) out += n.kind == Node::Kind::kAnd ? " AND " : " OR ";
      if (auto err = expr(n.args[i], out)) return err;
    }
    out += ')';
    return {};
  }

  base::Error value(const common::Value& v, std::string& out) {
    if (const auto* json = std::get_if<boost::json::value>(&v)) return jsonValue(*json, out);
    if (const auto* texts = std::get_if<common::TextList>(&v)) {
      out += '(';
      for (size_t i = 0; i < texts->items.size(); ++i) {
        if (i > 0) out += ", ";
        dialect_.AppendText(out, texts->items[i]);
      }
      out += ')';
      return {};
    }
    // What is neither JSON nor a text list is taken to be a date and written as a quoted text;
    // `std::get` throws if the variant holds something else.
    dialect_.AppendText(out, std::get<common::Date>(v).text);
    return {};
  }

  // Arrays recurse and become parenthesised lists, so [1, "a"] gives (1, 'a') in the default
  // dialect. An object at any depth fails the whole value.
  base::Error jsonValue(const boost::json::value& v, std::string& out) {
    switch (v.kind()) {
      case boost::json::kind::null:
        out += "NULL";
        return {};
      case boost::json::kind::bool_:
        out += v.get_bool() ? "TRUE" : "FALSE";
        return {};
      // Callers' numbers are doubles, whichever way the JSON reader stored them.
      case boost::json::kind::int64:
        return number(static_cast<double>(v.get_int64()), out);
      case boost::json::kind::uint64:
        return number(static_cast<double>(v.get_uint64()), out);
      case boost::json::kind::double_:
        return number(v.get_double(), out);
      case boost::json::kind::string:
        dialect_.AppendText(out, v.get_string());
        return {};
      case boost::json::kind::array: {
        out += '(';
        const auto& array = v.get_array();
        for (size_t i = 0; i < array.size(); ++i) {
          if (i > 0) out += ", ";
          if (auto err = jsonValue(array[i], out)) return err;
        }
        out += ')';
        return {};
      }
      case boost::json::kind::object:
        return base::Error::New("an object value cannot be written as a SQL literal");
    }
    return {};
  }

  base::Error number(double d, std::string& out) {
    // SQL has no plain number literal for NaN or infinity, and `FormatPlainDecimal` requires a
    // finite value.
    if (!std::isfinite(d)) {
      return base::Error::New("a non-finite number cannot be written as a SQL literal");
    }
    out += FormatPlainDecimal(d);
    return {};
  }

  const Dialect& dialect_;
};

}  // namespace

Expr And(std::vector<Expr> members) { return conditionList(Node::Kind::kAnd, std::move(members)); }

Expr Or(std::vector<Expr> members) { return conditionList(Node::Kind::kOr, std::move(members)); }

// Takes the select by value and freezes it, so later changes to the caller's copy do not reach the
// sub-query.
Expr Subquery(Select select) {
  return makeExpr(
      {.kind = Node::Kind::kSubquery, .select = std::make_shared<const Select>(std::move(select))});
}

base::Result<std::string> RenderExpr(const Expr& expr, const Dialect& dialect) {
  std::string out;
  if (auto err = Renderer(dialect).expr(expr, out)) return base::Fail(std::move(err));
  return out;
}

base::Result<std::string> Select::ToSQL() const {
  // Shared ownership keeps the dialect alive for the whole rendering, even if its name is
  // registered again meanwhile.
  std::shared_ptr<const Dialect> used = dialect ? dialect : GetDialect(kDefaultDialectName);
  std::string out;
  if (auto err = Renderer(*used).Statement(*this, out)) return base::Fail(std::move(err));
  return out;
}

}  // namespace zeduve::cache_connector::builder::sql
