// A small SQL statement model: expressions and SELECT statements, rendered in a dialect.
//
// Statements are built as values (`Expr`, `Select`) and turned into text by `Select::ToSQL`, with
// every value written inline as a literal. Building never fails; the failures that depend on
// the data (an empty name, an object or non-finite number where a literal is needed, a fragment
// whose placeholders do not match its arguments) surface when the statement is rendered.
//
// Rendered forms: a column reference is its non-empty parts, each quoted, joined by "."; a
// comparison is "(left OP right)"; a condition list of two or more members is parenthesised
// with " AND " or " OR " between them, of one member is that member, of none is nothing; a cast
// is "CAST(e AS type)"; a value list is "(a, b)"; a literal fragment is written unchanged with
// each "?" replaced by one argument in order (a fragment without arguments keeps its "?").
//
// Expressions are immutable and share their nodes, so copying is cheap and they may be read
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zeduve/cache-connector/builder/sql/dialect.h"
#include "zeduve/cache-connector/common/rule.h"

namespace zeduve::cache_connector::builder::sql {

struct Select;
struct Node;

enum class Op {
  kEq,
  kNeq,
  kIs,
  kIsNot,
  kGt,
  kGte,
  kLt,
  kLte,
  kIn,
  kNotIn,
  kLike,
  kNotLike,
  kILike,
  kNotILike,
};

// "=", "!=", "IS", "IS NOT", ">", ">=", "<", "<=", "IN", "NOT IN", "LIKE", "NOT LIKE", "ILIKE",
// "NOT ILIKE".
std::string_view OpText(Op op);

class Expr {
 public:
  // The empty expression renders nothing.
  Expr() = default;

  bool empty() const { return node_ == nullptr; }
  // Whether this is an AND or OR list without members (such lists are dropped where appended).
  bool IsEmptyList() const;
  const Node* node() const { return node_.get(); }

 private:
  explicit Expr(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  friend Expr makeExpr(Node node);

  std::shared_ptr<const Node> node_;
};

// `text` split at every ".", empty parts kept: "a..b" gives "a", "", "b".
std::vector<std::string> SplitAtDots(std::string_view text);

// A reference made of up to three parts (schema, table, column). Empty parts are left out;
// when all are empty, rendering fails.
Expr Ident(std::vector<std::string> parts);
// `text` split at ".": two parts are table and column, three are schema, table and column,
// any other count makes the whole text one name.
Expr ParseColumnRef(std::string_view text);
// Every part quoted and joined by ".", empty parts included.
Expr QuotedPath(std::vector<std::string> parts);
// A fragment written unchanged, each "?" replaced by the next argument; without arguments the
// fragment is written as it is, question marks included.
Expr Literal(std::string fragment, std::vector<Expr> args = {});
// A value written as a literal: NULL, TRUE, FALSE, numbers in plain decimal, texts and dates
// quoted, lists as "(a, b)"; objects and non-finite numbers fail.
Expr Val(common::Value value);
Expr Cast(Expr expr, std::string type);
Expr Compare(Expr left, Op op, Expr right);
Expr Func(std::string name, std::vector<Expr> args);
// "expr AS alias".
Expr Aliased(Expr expr, Expr alias);
// "(a, b, ...)" of expressions; "()" when empty.
Expr Tuple(std::vector<Expr> members);
// Condition lists; empty lists among the members are dropped.
Expr And(std::vector<Expr> members);
Expr Or(std::vector<Expr> members);
// "(" select ")".
Expr Subquery(Select select);

// Appends `condition` to a list under construction unless it is an empty list.
void AppendCondition(std::vector<Expr>& list, Expr condition);

struct Join {
  // The join keywords, e.g. "LEFT JOIN".
  std::string keyword;
  Expr table;
  Expr on;
};

struct OrderBy {
  Expr expr;
  bool ascending = true;
};

// SELECT columns FROM from joins WHERE where GROUP BY group_by ORDER BY order_by LIMIT OFFSET;
// clauses without content are left out, and no columns select "*".
struct Select {
  std::shared_ptr<const Dialect> dialect;
  std::vector<Expr> columns;
  Expr from;
  std::vector<Join> joins;
  Expr where;
  std::vector<Expr> group_by;
  std::vector<OrderBy> order_by;
  // 0 means no clause; an offset without a limit is written after the largest limit.
  uint64_t limit = 0;
  uint64_t offset = 0;

  // The SQL text in `dialect` (the default dialect when unset).
  base::Result<std::string> ToSQL() const;
};

// The text of one expression in `dialect`; an empty expression gives the empty text.
base::Result<std::string> RenderExpr(const Expr& expr, const Dialect& dialect);

// What the nodes hold; read by the renderer.
struct Node {
  enum class Kind {
    kIdent,
    kQuotedPath,
    kLiteral,
    kValue,
    kCast,
    kCompare,
    kFunc,
    kAliased,
    kTuple,
    kAnd,
    kOr,
    kSubquery,
  };
  Kind kind;
  // Name parts of references and paths.
  std::vector<std::string> parts;
  // The fragment, the cast type or the function name.
  std::string text;
  common::Value value;
  Op op = Op::kEq;
  std::vector<Expr> args;
  std::shared_ptr<const Select> select;
};

}  // namespace zeduve::cache_connector::builder::sql
