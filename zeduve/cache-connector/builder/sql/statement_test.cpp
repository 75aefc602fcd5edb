/*
 * Pins the SQL text and the error messages that the statement model gives when rendered. Single
 * expressions pass through `render` or `renderError`, which share one backtick-quoting dialect;
 * whole statements are rendered by `Select::ToSQL`, mostly with a copy of that dialect. Bad input
 * is built without complaint here and is expected to fail only in the rendering call.
 */
#include "zeduve/cache-connector/builder/sql/statement.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "base/testing/matchers.h"
#include "zeduve/cache-connector/builder/sql/number.h"

namespace zeduve::cache_connector::builder::sql {
namespace {

namespace json = boost::json;
using base::testing::IsOk;

// Built once on first use by a lambda called in place, so the returned reference stays valid for
// every test. The two options set here are why expected names stand in backticks and a quote
// inside a text is written as \'.
const Dialect& ydbLike() {
  static const Dialect dialect("ydb", [] {
    DialectOptions options;
    options.identifier_quote = '`';
    options.backslash_escapes = true;
    return options;
  }());
  return dialect;
}

// EXPECT_THAT records a failure without ending the test, so the fallback text keeps a failed
// result from being read and then mismatches the expected SQL as well.
std::string render(const Expr& expr) {
  auto text = RenderExpr(expr, ydbLike());
  EXPECT_THAT(text, IsOk());
  return text.value_or("<failed>");
}

// The streamed `*text` is evaluated only when the expectation fails, which is exactly when a value
// exists. An unexpected success returns "", which matches none of the messages expected below.
std::string renderError(const Expr& expr) {
  auto text = RenderExpr(expr, ydbLike());
  EXPECT_FALSE(text.has_value()) << *text;
  return text ? "" : text.error().Text();
}

TEST(StatementTest, ColumnReferencesSplitIntoAtMostThreeParts) {
  // The part count is taken before empty parts are dropped: "a..b" counts as three parts and loses
  // its middle one, and ".price" as two. Four parts exceed schema, table and column, so "a.b.c.d"
  // becomes a single name with its dots inside the quotes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"price", "`price`"},
      {"orders.price", "`orders`.`price`"},
      {"shop.orders.price", "`shop`.`orders`.`price`"},
      {"a.b.c.d", "`a.b.c.d`"},
      {".price", "`price`"},
      {".orders.price", "`orders`.`price`"},
      {"shop/orders", "`shop/orders`"},
      {"a..b", "`a`.`b`"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(render(ParseColumnRef(input)), expected) << input;
  }
  // `Ident` takes its parts as given, so the dot in "c.d" stays inside one quoted name.
  EXPECT_EQ(render(Ident({"s", "t", "c.d"})), "`s`.`t`.`c.d`");
  // Unlike a column reference, a quoted path keeps its empty part, written as an empty pair of
  // backticks.
  EXPECT_EQ(render(QuotedPath({"", "x"})), "``.`x`");
}

TEST(StatementTest, EmptyNamesFailToRender) {
  // "." splits into two empty parts, which leaves as little to write as no parts at all, so all
  // four forms must give the same message.
  for (const Expr& expr : {ParseColumnRef(""), ParseColumnRef("."), Ident({}), Ident({"", ""})}) {
    EXPECT_EQ(renderError(expr),
              "empty identifier: a schema, table or column name is required where a name is "
              "expected");
  }
}

TEST(StatementTest, ValuesRenderAsLiterals) {
  // Doubles come out in plain decimal at any size: 1e21 is written with all its 22 digits, 1.5e-7
  // with its leading zeros, and 100.0 without a fraction. Lists are rendered recursively, so the
  // inner array becomes its own parenthesised list.
  const std::vector<std::pair<common::Value, std::string>> cases = {
      {json::value(nullptr), "NULL"},
      {json::value(true), "TRUE"},
      {json::value(false), "FALSE"},
      {json::value(100.0), "100"},
      {json::value(2.5), "2.5"},
      {json::value(0.0001), "0.0001"},
      {json::value(1e21), "1000000000000000000000"},
      {json::value(1.5e-7), "0.00000015"},
      {json::value(-42.125), "-42.125"},
      {json::value(0.1), "0.1"},
      {json::value(123456789.0), "123456789"},
      {json::value(std::int64_t{7}), "7"},
      {json::value("it's"), "'it\\'s'"},
      {json::parse(R"([1, "a", null, [true]])"), "(1, 'a', NULL, (TRUE))"},
      {json::parse("[]"), "()"},
      {common::TextList{{"a", "b'c"}}, "('a', 'b\\'c')"},
      {common::Date{"2024-01-31"}, "'2024-01-31'"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(render(Val(value)), expected) << expected;
}

TEST(StatementTest, ObjectsAndNonFiniteNumbersFailToRender) {
  EXPECT_EQ(renderError(Val(json::parse(R"({"a": 1})"))),
            "an object value cannot be written as a SQL literal");
  // One object deep inside a list makes the whole value fail; the members before it are not
  // returned as partial text.
  EXPECT_EQ(renderError(Val(json::parse(R"([1, {"a": 1}])"))),
            "an object value cannot be written as a SQL literal");
  EXPECT_EQ(renderError(Val(json::value(std::numeric_limits<double>::infinity()))),
            "a non-finite number cannot be written as a SQL literal");
}

TEST(StatementTest, ShortestNumberTextSwitchesToExponentOutsideTheUsualRange) {
  // The rows bracket both switching points: 123456 stays plain while 1e6 becomes "1e+06", and
  // 0.0001 stays plain while 1.5e-5 becomes "1.5e-05". SQL literals do not follow this form: `Val`
  // writes 1e21 digit by digit, where this gives "1e+21".
  const std::vector<std::pair<double, std::string>> cases = {
      {10, "10"},
      {2.5, "2.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {1.5e-5, "1.5e-05"},
      {1e100, "1e+100"},
      {-0.5, "-0.5"},
      {0, "0"},
      {1e21, "1e+21"},
      {NAN, "NaN"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(FormatShortest(value), expected);
}

TEST(StatementTest, ConditionListsAndComparisons) {
  const Expr a = Compare(ParseColumnRef("a"), Op::kEq, Val(json::value(1.0)));
  const Expr b = Compare(ParseColumnRef("b"), Op::kNotILike, Val(json::value("%x%")));
  EXPECT_EQ(render(And({})), "");
  // A list of one adds no parentheses of its own; the pair seen here belongs to the comparison.
  EXPECT_EQ(render(Or({a})), "(`a` = 1)");
  // The empty `Or` is dropped, so no stray AND is left behind; the two remaining members bring the
  // outer parentheses.
  EXPECT_EQ(render(And({a, Or({}), b})), "((`a` = 1) AND (`b` NOT ILIKE '%x%'))");
  EXPECT_EQ(render(Or({And({a, b}), a})), "(((`a` = 1) AND (`b` NOT ILIKE '%x%')) OR (`a` = 1))");
  // Emptiness carries upward: both members are dropped, which leaves the outer list empty too, so
  // a caller can test the outermost list alone.
  EXPECT_TRUE(And({Or({}), And({})}).IsEmptyList());
  // A default-constructed JSON value is null, hence the NULL on the right.
  EXPECT_EQ(render(Compare(Cast(ParseColumnRef("c"), "TEXT"), Op::kIsNot, Val(json::value()))),
            "(CAST(`c` AS TEXT) IS NOT NULL)");
  // An empty tuple is a value list, not a condition list, so it is written as "()" instead of
  // vanishing.
  EXPECT_EQ(render(Compare(ParseColumnRef("c"), Op::kIn, Tuple({}))), "(`c` IN ())");
}

TEST(StatementTest, LiteralFragmentsReplacePlaceholdersInOrder) {
  // The second argument renders to text that itself holds a question mark. It must not be taken
  // for another placeholder, so substituted text is never scanned again.
  EXPECT_EQ(render(Literal("f(?, ?)", {ParseColumnRef("a"), Val(json::value("?"))})),
            "f(`a`, '?')");
  EXPECT_EQ(render(Func("COUNT", {Literal("DISTINCT ?", {ParseColumnRef("t.a")})})),
            "COUNT(DISTINCT `t`.`a`)");
  // The counts must match exactly: too few arguments fail here, and too many fail in the next
  // check.
  EXPECT_EQ(renderError(Literal("f(?, ?)", {ParseColumnRef("a")})),
            "literal fragment has 2 placeholders but 1 arguments");
  EXPECT_EQ(renderError(Literal("f()", {ParseColumnRef("a")})),
            "literal fragment has 0 placeholders but 1 arguments");
  // A fragment without arguments, such as a user's query, keeps its question marks.
  EXPECT_EQ(render(Literal("(SELECT 'why?' AS q) t ")), "(SELECT 'why?' AS q) t ");
}

TEST(StatementTest, SelectWritesClausesInOrderAndLeavesEmptyOnesOut) {
  auto dialect = std::make_shared<const Dialect>(ydbLike());
  Select inner{.dialect = dialect, .from = ParseColumnRef("t")};
  EXPECT_EQ(inner.ToSQL().value(), "SELECT * FROM `t`");

  Select full{.dialect = dialect};
  // The alias is itself an expression, so it is quoted by the dialect like any other name.
  full.columns = {ParseColumnRef("a"), Aliased(Func("SUM", {ParseColumnRef("b")}), Ident({"s"}))};
  full.from = Aliased(Subquery(inner), Ident({"t1"}));
  full.joins = {{.keyword = "LEFT JOIN",
                 .table = ParseColumnRef("u"),
                 .on = Compare(ParseColumnRef("u.id"), Op::kEq, ParseColumnRef("t1.id"))}};
  // With a single member the AND list is just its comparison, so WHERE is followed by one pair of
  // parentheses.
  full.where = And({Compare(ParseColumnRef("a"), Op::kGt, Val(json::value(1.0)))});
  full.group_by = {ParseColumnRef("a"), ParseColumnRef("c")};
  full.order_by = {{.expr = ParseColumnRef("s"), .ascending = false},
                   {.expr = ParseColumnRef("a"), .ascending = true}};
  // The largest uint64_t value, 2^64 - 1, must be printed unsigned and in full.
  full.limit = 18446744073709551615ULL;
  full.offset = 3;
  EXPECT_EQ(full.ToSQL().value(),
            "SELECT `a`, SUM(`b`) AS `s` FROM (SELECT * FROM `t`) AS `t1` LEFT JOIN `u` ON "
            "(`u`.`id` = `t1`.`id`) WHERE (`a` > 1) GROUP BY `a`, `c` ORDER BY `s` DESC, `a` ASC "
            "LIMIT 18446744073709551615 OFFSET 3");

  // `limit` stays 0, meaning unset, yet the offset still needs a LIMIT in front of it, so the
  // largest limit is written.
  Select offset_only{.dialect = dialect, .from = ParseColumnRef("t"), .offset = 2};
  EXPECT_EQ(offset_only.ToSQL().value(), "SELECT * FROM `t` LIMIT 18446744073709551615 OFFSET 2");

  // Only the condition changes in a statement that has just rendered, so the failure must come
  // from the object. Even an empty object has no literal form, and one bad value fails the entire
  // statement.
  full.where = Compare(ParseColumnRef("a"), Op::kGt, Val(json::parse("{}")));
  EXPECT_FALSE(full.ToSQL().has_value());
}

TEST(StatementTest, StatementWithoutDialectUsesDefaultQuoting) {
  // `dialect` stays null here, so rendering falls back to double quotes around names.
  Select select{.from = ParseColumnRef("s.t")};
  select.where = Compare(ParseColumnRef("c"), Op::kEq, Val(json::value("x")));
  EXPECT_EQ(select.ToSQL().value(), "SELECT * FROM \"s\".\"t\" WHERE (\"c\" = 'x')");
}

}  // namespace
}  // namespace zeduve::cache_connector::builder::sql
