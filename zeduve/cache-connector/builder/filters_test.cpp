/*
 * Checks the filter builder mostly by comparing rendered SQL text. Helpers build a leaf filter on
 * a fixed column, run it through makeFilterExpr and render the result with a backtick-quoting
 * dialect, turning empty conditions and render errors into readable markers. Table-driven tests
 * then cover actions against value shapes, null handling in IN and NIN, options, column names and
 * the grouping done by makeFiltersDeep. The last tests call filterNull and the value predicates
 * directly, without any SQL.
 */
#include "zeduve/cache-connector/builder/filters.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zeduve::cache_connector::builder {
namespace {

namespace json = boost::json;
using common::RuleFilter;

// Built once and shared by all tests. With backslash escapes on, a quote inside a text is rendered
// as \' in the expected strings.
const sql::Dialect& ydbLike() {
  static const sql::Dialect dialect("ydb", [] {
    sql::DialectOptions options;
    options.identifier_quote = '`';
    options.backslash_escapes = true;
    return options;
  }());
  return dialect;
}

// The rendered condition; "<none>" when the filter yields nothing, "<error: ...>" on failure.
std::string render(const sql::Expr& expr) {
  // The empty check comes first so that "no condition" stays distinct from a condition that exists
  // but fails to render, such as one with an object value.
  if (expr.empty()) return "<none>";
  auto text = sql::RenderExpr(expr, ydbLike());
  return text ? *text : "<error: " + text.error().Text() + ">";
}

RuleFilter leaf(std::string name, std::string action, common::Value value,
                std::string logical = "") {
  return RuleFilter{.Name = std::move(name),
                    .Action = std::move(action),
                    .Value = std::move(value),
                    .Logical = std::move(logical)};
}

// The column is always `c` without a table name. Default options give the casts AS DATE and AS
// TEXT and leave date-time parsing off.
std::string renderLeaf(std::string action, common::Value value, const BuildOptions& options = {}) {
  return render(makeFilterExpr(leaf("c", std::move(action), std::move(value)), options));
}

struct ActionCase {
  std::string action;
  std::string value;  // JSON text
  std::string expected;
};

TEST(FiltersTest, EachActionAndValueShape) {
  // Rows worth knowing before a change: "2023-02-29" is no calendar date, so EQ compares it as
  // plain text without a cast. DATE_RANGE with a JSON list leaves the column uncast too, because
  // only a typed list counts as dates. An object is accepted by the builder and fails only at
  // rendering, while a range without exactly two members gives no condition at all. Action names
  // are matched exactly, so "eq" and " EQ" are unknown.
  const std::vector<ActionCase> cases = {
      {"EQ", "null", "(`c` IS NULL)"},
      {"EQ", "true", "(`c` IS TRUE)"},
      {"EQ", "false", "(`c` IS FALSE)"},
      {"EQ", "[1, null]", "(`c` IN (1, NULL))"},
      {"EQ", "[]", "(`c` IN ())"},
      {"EQ", "10", "(`c` = 10)"},
      {"EQ", "\"paid\"", "(`c` = 'paid')"},
      {"EQ", "\"2024-01-31\"", "(CAST(`c` AS DATE) = '2024-01-31')"},
      {"EQ", "\"2024-01-31T10:00\"", "(`c` = '2024-01-31T10:00')"},
      {"EQ", "\"2023-02-29\"", "(`c` = '2023-02-29')"},
      {"EQ", "{\"a\": 1}", "<error: an object value cannot be written as a SQL literal>"},
      {"NEQ", "null", "(`c` IS NOT NULL)"},
      {"NEQ", "true", "((`c` IS NOT TRUE) OR (`c` IS NULL))"},
      {"NEQ", "false", "((`c` IS NOT FALSE) OR (`c` IS NULL))"},
      {"NEQ", "[\"a\", \"b\"]", "((`c` NOT IN ('a', 'b')) OR (`c` IS NULL))"},
      {"NEQ", "2.5", "((`c` != 2.5) OR (`c` IS NULL))"},
      {"GT", "100", "(`c` > 100)"},
      {"GT", "null", "(`c` > NULL)"},
      {"GTE", "\"a\"", "(`c` >= 'a')"},
      {"LT", "[1]", "(`c` < (1))"},
      {"LTE", "\"2024-01-31\"", "(CAST(`c` AS DATE) <= '2024-01-31')"},
      {"LIKE", "\"it's\"", "(CAST(`c` AS TEXT) LIKE '%it\\'s%')"},
      {"NLIKE", "\"a_b%\"", "(CAST(`c` AS TEXT) NOT LIKE '%a_b%%')"},
      {"LIKE_I", "true", "(CAST(`c` AS TEXT) ILIKE '%true%')"},
      {"NLIKE_I", "null", "(CAST(`c` AS TEXT) NOT ILIKE '%<nil>%')"},
      {"START_LIKE", "1000000", "(CAST(`c` AS TEXT) LIKE '1e+06%')"},
      {"NSTART_LIKE", "0.00001", "(CAST(`c` AS TEXT) NOT LIKE '1e-05%')"},
      {"START_LIKE_I", "[1, \"x\", [null]]", "(CAST(`c` AS TEXT) ILIKE '[1 x [<nil>]]%')"},
      {"NSTART_LIKE_I", "123456", "(CAST(`c` AS TEXT) NOT ILIKE '123456%')"},
      {"END_LIKE", "\"x\"", "(CAST(`c` AS TEXT) LIKE '%x')"},
      {"NEND_LIKE", "{\"b\": 2, \"a\": \"x\"}", "(CAST(`c` AS TEXT) NOT LIKE '%map[a:x b:2]')"},
      {"END_LIKE_I", "\"\\\\\"", "(CAST(`c` AS TEXT) ILIKE '%\\\\')"},
      {"NEND_LIKE_I", "\"x\"", "(CAST(`c` AS TEXT) NOT ILIKE '%x')"},
      // A calendar date on a LIKE action: the text cast applies to the bare column.
      {"LIKE", "\"2024-01-31\"", "(CAST(`c` AS TEXT) LIKE '%2024-01-31%')"},
      {"RANGE", "[1, 5]", "((`c` >= 1) AND (`c` <= 5))"},
      {"DATE_RANGE", "[\"2024-01-01\", \"2024-01-31\"]",
       "((`c` >= '2024-01-01') AND (`c` <= '2024-01-31'))"},
      {"RANGE", "[null, 5]", "((`c` >= NULL) AND (`c` <= 5))"},
      {"RANGE", "[1, 2, 3]", "<none>"},
      {"RANGE", "5", "<none>"},
      {"NRANGE", "[1, 5]", "((`c` < 1) OR (`c` > 5))"},
      {"NDATE_RANGE", "[\"a\", \"b\"]", "((`c` < 'a') OR (`c` > 'b'))"},
      {"NRANGE", "[1]", "<none>"},
      {"eq", "1", "<none>"},
      {"BETWEEN", "1", "<none>"},
      {" EQ", "1", "<none>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderLeaf(c.action, json::parse(c.value)), c.expected) << c.action << " " << c.value;
  }
}

TEST(FiltersTest, InAndNinByValueShape) {
  // Null in the list works in opposite ways: for IN it adds an IS NULL test, for NIN it removes
  // the one that is otherwise added. The order 1, 3, 2 for [1, null, 2, 3] comes from filterNull
  // moving the last member into the gap. A nested empty list makes the whole filter vanish, as in
  // [1, [], 2], whereas an outer empty list still renders as IN ().
  const std::vector<ActionCase> cases = {
      {"IN", "[\"north\", null]", "((`c` IN ('north')) OR (`c` IS NULL))"},
      {"IN", "[null]", "(`c` IS NULL)"},
      {"IN", "[]", "(`c` IN ())"},
      {"IN", "[[]]", "<none>"},
      {"IN", "[1, null, 2, 3]", "((`c` IN (1, 3, 2)) OR (`c` IS NULL))"},
      {"IN", "[1, 2]", "(`c` IN (1, 2))"},
      {"IN", "null", "(`c` IS NULL)"},
      {"IN", "\"x\"", "(`c` IN ('x'))"},
      {"IN", "true", "(`c` IN (TRUE))"},
      {"IN", "\"2024-01-31\"", "(CAST(`c` AS DATE) IN ('2024-01-31'))"},
      {"IN", "{\"a\": 1}", "<error: an object value cannot be written as a SQL literal>"},
      {"NIN", "[\"a\", null]", "(`c` NOT IN ('a'))"},
      {"NIN", "[null]", "(`c` IS NOT NULL)"},
      {"NIN", "[null, null]", "(`c` IS NOT NULL)"},
      {"NIN", "[\"a\", \"b\"]", "((`c` NOT IN ('a', 'b')) OR (`c` IS NULL))"},
      {"NIN", "[1, [], 2]", "<none>"},
      {"NIN", "null", "(`c` IS NOT NULL)"},
      {"NIN", "5", "((`c` NOT IN (5)) OR (`c` IS NULL))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(renderLeaf(c.action, json::parse(c.value)), c.expected) << c.action << " " << c.value;
  }
}

TEST(FiltersTest, CodeOnlyValueKinds) {
  // json::parse cannot produce a TextList or a Date, so these kinds are built by hand. As a typed
  // list, the two dates cast the column on both sides of the range.
  const common::TextList dates{{"2024-01-01", "2024-01-31"}};
  EXPECT_EQ(renderLeaf("DATE_RANGE", dates),
            "((CAST(`c` AS DATE) >= '2024-01-01') AND (CAST(`c` AS DATE) <= '2024-01-31'))");
  EXPECT_EQ(renderLeaf("EQ", common::TextList{{"a", "b"}}), "(`c` IN ('a', 'b'))");
  EXPECT_EQ(renderLeaf("IN", common::TextList{{"a"}}), "(`c` IN ('a'))");
  // A typed list skips the null and usability checks, so an empty one still gives a condition.
  EXPECT_EQ(renderLeaf("IN", common::TextList{}), "(`c` IN ())");
  EXPECT_EQ(renderLeaf("NIN", common::TextList{{"a"}}), "((`c` NOT IN ('a')) OR (`c` IS NULL))");
  EXPECT_EQ(renderLeaf("LIKE", common::TextList{{"a", "b"}}), "(CAST(`c` AS TEXT) LIKE '%[a b]%')");
  // A Date holding a calendar date is compared without a cast, unlike the same text as a JSON
  // string.
  EXPECT_EQ(renderLeaf("EQ", common::Date{"2024-01-31"}), "(`c` = '2024-01-31')");
  // An empty Date is unusable and gives nothing, while "d" below passes because only emptiness is
  // checked.
  EXPECT_EQ(renderLeaf("IN", common::Date{""}), "<none>");
  EXPECT_EQ(renderLeaf("IN", common::Date{"d"}), "(`c` IN ('d'))");
}

TEST(FiltersTest, OptionsChangeCastsAndDateTimeHandlingOfIn) {
  // The question mark in ParseDateExpr is where each date-time literal is placed.
  BuildOptions options{.TextType = "Utf8", .DateType = "Date", .ParseDateExpr = "parse(?)"};
  EXPECT_EQ(renderLeaf("LIKE", json::value("x"), options), "(CAST(`c` AS Utf8) LIKE '%x%')");
  EXPECT_EQ(renderLeaf("EQ", json::value("2024-01-31"), options),
            "(CAST(`c` AS Date) = '2024-01-31')");
  // One date-time gives an equality; the typed list below gives IN with every member parsed
  // separately.
  EXPECT_EQ(renderLeaf("IN", json::value("2024-01-31T10:00:00.000Z"), options),
            "(`c` = parse('2024-01-31T10:00:00.000Z'))");
  EXPECT_EQ(renderLeaf("IN", common::TextList{{"2024-01-31T10:00", "2024-02-01T00:00"}}, options),
            "(`c` IN (parse('2024-01-31T10:00'), parse('2024-02-01T00:00')))");
  // Without ParseDateExpr a date-time is an ordinary text.
  EXPECT_EQ(renderLeaf("IN", json::value("2024-01-31T10:00")), "(`c` IN ('2024-01-31T10:00'))");
}

TEST(FiltersTest, ColumnNamesAndQualifiers) {
  // The reference text is TableName, a dot and Name, so a leaf without a table starts with a dot.
  // ".orders.price" still splits into table and column, while ".a.b.c" has too many parts and is
  // kept whole as one quoted name. The last two rows show that an empty Name fails at rendering
  // even when a table is given.
  const std::vector<std::pair<RuleFilter, std::string>> cases = {
      {leaf("orders.price", "GT", json::value(1.0)), "(`orders`.`price` > 1)"},
      {leaf("a.b.c", "GT", json::value(1.0)), "(`.a.b.c` > 1)"},
      {RuleFilter{.Name = "price", .TableName = "o", .Action = "GT", .Value = json::value(1.0)},
       "(`o`.`price` > 1)"},
      {RuleFilter{.Name = "p", .TableName = "s.o", .Action = "GT", .Value = json::value(1.0)},
       "(`s`.`o`.`p` > 1)"},
      {leaf("", "GT", json::value(1.0)),
       "<error: empty identifier: a schema, table or column name is required where a name is "
       "expected>"},
      {RuleFilter{.Name = "", .TableName = "t", .Action = "GT", .Value = json::value(1.0)},
       "<error: empty identifier: a schema, table or column name is required where a name is "
       "expected>"},
  };
  for (const auto& [filter, expected] : cases) {
    EXPECT_EQ(render(makeFilterExpr(filter, {})), expected) << filter.Name;
  }
}

TEST(FiltersTest, ConnectiveComesFromThePredecessor) {
  const auto a = leaf("a", "EQ", json::value(1.0));
  const auto b = leaf("b", "EQ", json::value(2.0));
  const auto c = leaf("c", "EQ", json::value(3.0));
  // Takes the filter by value, so a, b and c stay unchanged for the other rows.
  const auto with = [](RuleFilter f, std::string logical) {
    f.Logical = std::move(logical);
    return f;
  };
  // These two are dropped for their unknown action and differ only in the connective they leave
  // for the next filter.
  const RuleFilter unknown_and = leaf("x", "UNKNOWN", json::value(1.0), "and");
  const RuleFilter unknown_or = leaf("x", "UNKNOWN", json::value(1.0), "or");
  // Has a child, so it takes the recursive path, but that child's action is unknown and the result
  // is an empty OR list.
  const RuleFilter empty_children{.Logical = "and", .Child = {leaf("x", "NOPE", json::value())}};
  const RuleFilter no_action{.Name = "x", .Logical = "or"};
  // The parent's EQ must not show up in the output, because a filter with children is built from
  // them alone.
  const RuleFilter nested{.Action = "EQ", .Logical = "or", .Child = {with(b, "or"), c}};

  // The connective is compared without regard to case but not trimmed: "OR" and "Or" split, " or"
  // and "xor" mean AND. In {a (or), unknown_and, b} the "or" is lost, since b looks only at its
  // direct predecessor; in {a, unknown_or, b} the skipped filter's own "or" causes the split.
  const std::vector<std::pair<std::vector<RuleFilter>, std::string>> cases = {
      {{}, ""},
      {{a}, "(`a` = 1)"},
      {{a, b}, "((`a` = 1) AND (`b` = 2))"},
      {{with(a, "or"), b, c}, "((`a` = 1) OR ((`b` = 2) AND (`c` = 3)))"},
      {{a, with(b, "OR"), c}, "(((`a` = 1) AND (`b` = 2)) OR (`c` = 3))"},
      {{with(a, "Or"), b}, "((`a` = 1) OR (`b` = 2))"},
      {{with(a, "xor"), b}, "((`a` = 1) AND (`b` = 2))"},
      {{with(a, " or"), b}, "((`a` = 1) AND (`b` = 2))"},
      // A skipped filter still decides the connective in front of the next one.
      {{with(a, "or"), unknown_and, b}, "((`a` = 1) AND (`b` = 2))"},
      {{a, unknown_or, b}, "((`a` = 1) OR (`b` = 2))"},
      {{a, no_action, b}, "((`a` = 1) OR (`b` = 2))"},
      // A parent whose children give nothing still counts as present for the split.
      {{with(a, "or"), empty_children, b}, "((`a` = 1) OR (`b` = 2))"},
      // Children replace the parent's own action and value.
      {{a, nested}, "((`a` = 1) AND ((`b` = 2) OR (`c` = 3)))"},
      {{nested, a}, "(((`b` = 2) OR (`c` = 3)) OR (`a` = 1))"},
      {{unknown_and}, ""},
      // The last filter's connective is never read.
      {{a, with(b, "or")}, "((`a` = 1) AND (`b` = 2))"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string text = render(makeFiltersDeep(cases[i].first, {}));
    // Both kinds of emptiness count as "" here; the check after the loop tells them apart.
    EXPECT_EQ(text == "<none>" ? "" : text, cases[i].second) << "case " << i;
  }
  // With nothing to write, makeFiltersDeep still returns an OR list without members, not a default
  // Expr.
  EXPECT_TRUE(makeFiltersDeep({unknown_and}, {}).IsEmptyList());
}

TEST(FiltersTest, ExampleOfAmountAndRegion) {
  // The null member makes the IN condition an OR of its own, which must stay in parentheses inside
  // the outer AND.
  json::array regions = {json::value("north"), json::value(nullptr)};
  const std::vector<RuleFilter> filters = {
      leaf("amount", "GT", json::value(100.0)),
      leaf("region", "IN", json::value(regions)),
  };
  EXPECT_EQ(render(makeFiltersDeep(filters, {})),
            "((`amount` > 100) AND ((`region` IN ('north')) OR (`region` IS NULL)))");
  EXPECT_EQ(render(makeFilterExpr(leaf("created", "EQ", json::value("2024-01-31")), {})),
            "(CAST(`created` AS DATE) = '2024-01-31')");
}

TEST(FiltersTest, FilterNullMovesTheLastMemberIntoEachNull) {
  struct Case {
    std::string input;
    std::string rest;
    bool removed_null;
    bool ok;
  };
  // In [null, null, 1] the first step moves 1 to the front, and the remaining null is then last
  // and simply popped. In [1, [], null] the walk stops at the empty list before it reaches the
  // null, so the list is unchanged and removed_null stays false.
  const std::vector<Case> cases = {
      {"[1, null, 2, 3]", "[1,3,2]", true, true}, {"[null, null, 1]", "[1]", true, true},
      {"[1, 2, null]", "[1,2]", true, true},      {"[null]", "[]", true, true},
      {"[1, 2]", "[1,2]", false, true},           {"[1, [], null]", "[1,[],null]", false, false},
  };
  for (const auto& c : cases) {
    json::array list = json::parse(c.input).as_array();
    const FilterNullResult result = filterNull(list);
    EXPECT_EQ(json::serialize(list), c.rest) << c.input;
    EXPECT_EQ(result.removed_null, c.removed_null) << c.input;
    EXPECT_EQ(result.ok, c.ok) << c.input;
  }
}

TEST(FiltersTest, ValueChecks) {
  const auto j = [](const char* text) { return common::Value(json::parse(text)); };
  struct Case {
    common::Value value;
    bool valid, date, datetime, datetime_array;
  };
  // The date rows probe one rule each: leap years by 4, 100 and 400, month length, month range,
  // zero padding and trailing characters. The date-time rows do the same for hour 24, second 60, a
  // two-digit fraction, a missing Z and seconds without a fraction. A JSON list of dates is valid
  // but not a date value, and a typed list may mix both date-time forms but not add a plain date.
  const std::vector<Case> cases = {
      {j("null"), false, false, false, false},
      {j("[]"), false, false, false, false},
      {j("[1, null]"), false, false, false, false},
      {j("[1, [2]]"), true, false, false, false},
      {j("[[]]"), false, false, false, false},
      {j("\"\""), true, false, false, false},
      {j("0"), true, false, false, false},
      {j("false"), true, false, false, false},
      {j("{}"), true, false, false, false},
      {j("\"2024-02-29\""), true, true, false, false},
      {j("\"2023-02-29\""), true, false, false, false},
      {j("\"2000-02-29\""), true, true, false, false},
      {j("\"1900-02-29\""), true, false, false, false},
      {j("\"2024-04-31\""), true, false, false, false},
      {j("\"2024-13-01\""), true, false, false, false},
      {j("\"2024-1-01\""), true, false, false, false},
      {j("\"2024-01-01 \""), true, false, false, false},
      {j("[\"2024-01-01\"]"), true, false, false, false},
      {j("\"2024-01-31T10:00\""), true, false, true, false},
      {j("\"2024-01-31T24:00\""), true, false, false, false},
      {j("\"2024-01-31T10:00:59.123Z\""), true, false, true, false},
      {j("\"2024-01-31T10:00:60.123Z\""), true, false, false, false},
      {j("\"2024-01-31T10:00:59.12Z\""), true, false, false, false},
      {j("\"2024-01-31T10:00:59.123\""), true, false, false, false},
      {j("\"2024-01-31T10:00:59\""), true, false, false, false},
      {common::TextList{}, false, false, false, false},
      {common::TextList{{"2024-01-01", "2024-12-31"}}, true, true, false, false},
      {common::TextList{{"2024-01-01", "x"}}, true, false, false, false},
      {common::TextList{{"2024-01-01T00:00", "2024-01-01T00:00:00.000Z"}}, true, false, false,
       true},
      {common::TextList{{"2024-01-01T00:00", "2024-01-01"}}, true, false, false, false},
      {common::Date{""}, false, false, false, false},
      {common::Date{"2024-01-01"}, true, false, false, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // All four predicates run on each value, so a row also pins which of them must stay false.
    EXPECT_EQ(IsValidValue(c.value), c.valid) << "case " << i;
    EXPECT_EQ(IsValueDate(c.value), c.date) << "case " << i;
    EXPECT_EQ(IsValueDatetime(c.value), c.datetime) << "case " << i;
    EXPECT_EQ(isValueDateTimeArray(c.value).has_value(), c.datetime_array) << "case " << i;
  }
}

}  // namespace
}  // namespace zeduve::cache_connector::builder
