/*
 * Pins the SQL text that the aggregate and count builders produce, by filling rules by hand,
 * building a statement, rendering it and comparing the resulting string. The fixture's helpers run
 * build and render in one go and turn a failure of either stage into marked text, so successes and
 * failures are checked with the same string comparison. Tests that need the error itself call the
 * builders directly. Dialects live in a registry addressed by name: "ydb" is registered before the
 * first test runs, and tests of other dialects register theirs just before building with them.
 */
#include "zeduve/cache-connector/builder/aggregate.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "base/testing/matchers.h"

namespace zeduve::cache_connector::builder {
namespace {

namespace json = boost::json;
using base::testing::ErrorText;
using common::Rule;
using common::RuleColumn;

class AggregateTest : public ::testing::Test {
 protected:
  // Runs once, ahead of the first test. It has to come first because the helpers default to "ydb",
  // and a name the registry does not know resolves to "default", whose double quotes would match
  // none of the backquoted texts expected below.
  static void SetUpTestSuite() {
    // As the YDB connector registers it at start.
    sql::DialectOptions options;
    options.identifier_quote = '`';
    // With this set, a backslash inside a quoted name or string is itself doubled and a single
    // quote in a string is written as \'; NamesCannotEndTheirQuotedPart depends on both.
    options.backslash_escapes = true;
    sql::RegisterDialect("ydb", options);
  }

  // The two prefixes tell the stages apart: a build error means the rules were refused before a
  // statement existed, a render error means the statement was built but ToSQL could not write one
  // of its names or values.
  static std::string aggregate(const std::vector<Rule>& rules, std::string_view dialect = "ydb",
                               const std::vector<BuildOption>& options = {}) {
    auto select = BuildAggregate(dialect, rules, options);
    if (!select) return "<build error: " + select.error().Text() + ">";
    auto text = select->ToSQL();
    return text ? *text : "<render error: " + text.error().Text() + ">";
  }

  // Takes no build options, unlike its sibling, so the counting builder runs with its defaults
  // here.
  static std::string count(const std::vector<Rule>& rules, std::string_view dialect = "ydb") {
    auto select = BuildAggregateCount(dialect, rules);
    if (!select) return "<build error: " + select.error().Text() + ">";
    auto text = select->ToSQL();
    return text ? *text : "<render error: " + text.error().Text() + ">";
  }

  // Puts the whole name into one path segment. In "ydb" that segment is one quoted name whatever
  // it contains, while in other dialects it is split at its dots, so "s.t" becomes "s"."t".
  static Rule table(std::string name, std::vector<RuleColumn> columns = {}) {
    return Rule{.TableName = {std::move(name)}, .Column = std::move(columns)};
  }

  // The two rules of the worked example: orders with customers joined to them.
  static std::vector<Rule> example() {
    // The column "amount" appears twice on purpose. For sorting, the first is filed as "amount"
    // and the second as "amountMEDIAN", so a sort entry for "amount" without a function resolves
    // to the SUM column and its alias `total`.
    Rule orders = table("shop/orders", {{.Name = "region", .Fun = "GROUP"},
                                        {.Name = "amount", .As = "total", .Fun = "SUM"},
                                        {.Name = "amount", .As = "med", .Fun = "MEDIAN"}});
    orders.Group = {"region"};
    orders.Filter = {{.Name = "status", .Action = "EQ", .Value = json::value("paid")}};
    // Any direction other than the ascending constant sorts descending, hence DESC for 2.
    orders.Sort = {{.Name = "amount", .Direction = 2}};
    orders.Limit = 10;
    orders.Offset = 20;
    Rule customers = table("shop/customers", {{.Name = "country", .Fun = "GROUP"}});
    customers.Group = {"country"};
    // The foreign key is a column of this rule's own table and forms the left side of the ON
    // comparison; JoinTable and JoinColumn form the right side.
    customers.ForeignKey = "id";
    customers.JoinTable = std::vector<std::string>{"shop/orders"};
    customers.JoinColumn = "customer_id";
    customers.JoinType = "LEFT";
    return {orders, customers};
  }
};

// The inner query is the same for both statements, so it is written once. Selected and grouped
// columns carry their table's name, but the MEDIAN argument and the filter's column stay
// unqualified.
constexpr std::string_view kExampleInner =
    "SELECT `shop/orders`.`region`, SUM(`shop/orders`.`amount`) AS `total`, MEDIAN(`amount`) AS "
    "`med`, `shop/customers`.`country` FROM `shop/orders` LEFT JOIN `shop/customers` ON "
    "(`shop/customers`.`id` = `shop/orders`.`customer_id`) WHERE (`status` = 'paid') GROUP BY "
    "`shop/orders`.`region`, `shop/customers`.`country`";

// The outer query sees the inner one's output names, so it orders by `total`, not by `amount`. The
// count statement ignores the sort, limit and offset that the example sets.
TEST_F(AggregateTest, WorkedExampleRendersBothStatements) {
  EXPECT_EQ(aggregate(example()),
            fmt::format("SELECT `region`, `total`, `med`, `country` FROM ({}) AS `t1` ORDER BY "
                        "`total` DESC LIMIT 10 OFFSET 20",
                        kExampleInner));
  EXPECT_EQ(count(example()), fmt::format("SELECT COUNT(*) FROM ({}) AS `t1`", kExampleInner));
}

TEST_F(AggregateTest, DistinctCountMedianAndDottedAlias) {
  // YQL takes one name after AS: a dotted alias is one name in "ydb".
  EXPECT_EQ(count({table("shop/orders", {{.Name = "amount", .As = "a.b", .Fun = "COUNT_DISTINCT"},
                                         {.Name = "amount", .Fun = "MEDIAN"}})}),
            "SELECT COUNT(*) FROM (SELECT COUNT(DISTINCT `shop/orders`.`amount`) AS `a.b`, "
            "MEDIAN(`amount`) FROM `shop/orders`) AS `t1`");
}

// An empty column list is rendered as *. The outer query gets one too when no rule has a Select
// list or a column.
TEST_F(AggregateTest, RulesWithoutColumnsSelectEverything) {
  EXPECT_EQ(aggregate({table("t")}), "SELECT * FROM (SELECT * FROM `t`) AS `t1`");
  EXPECT_EQ(count({table("t")}), "SELECT COUNT(*) FROM (SELECT * FROM `t`) AS `t1`");
}

TEST_F(AggregateTest, EmptyRuleGroupIsRefused) {
  for (const auto& select : {BuildAggregate("ydb", {}), BuildAggregateCount("ydb", {})}) {
    ASSERT_FALSE(select.has_value());
    EXPECT_TRUE(base::Is(select.error(), EmptyRuleGroupError()));
    EXPECT_THAT(select, ErrorText("rule group is empty: at least one rule is required"));
  }
}

// The empty name, GROUP, COUNT_DISTINCT and MEDIAN are handled before the name check; other names
// reach the statement with their case unchanged, as `first` and `Some_Func2` show.
TEST_F(AggregateTest, FunctionNamesAreCheckedBeforeTheyAreWritten) {
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"", "`t`.`a`"},
      {"GROUP", "`t`.`a`"},
      {"COUNT_DISTINCT", "COUNT(DISTINCT `t`.`a`)"},
      {"MEDIAN", "MEDIAN(`a`)"},
      {"AVG", "AVG(`t`.`a`)"},
      {"first", "first(`t`.`a`)"},
      {"Some_Func2", "Some_Func2(`t`.`a`)"},
  };
  for (const auto& [fun, expected] : accepted) {
    EXPECT_EQ(count({table("t", {{.Name = "a", .Fun = fun}})}),
              fmt::format("SELECT COUNT(*) FROM (SELECT {} FROM `t`) AS `t1`", expected));
  }
  // The check works byte by byte on ASCII ranges, so the bytes of "Σ" fail just as a space, a
  // hyphen or a newline does. "2x" has allowed characters throughout and fails on its leading
  // digit alone.
  for (const std::string fun : {"SUM(1)); DROP", "a b", "count-distinct", "Σ", "\n", "2x"}) {
    auto select = BuildAggregate("ydb", {table("t", {{.Name = "a", .Fun = fun}})});
    ASSERT_FALSE(select.has_value()) << fun;
    const auto* refused = base::As<InvalidFunctionError>(select.error());
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->function, fun);
  }
  // The message quotes both names in escaped debug form with double quotes, so the single quote
  // inside the function name appears as it is.
  auto select = BuildAggregate("ydb", {table("t", {{.Name = "a", .Fun = "x'y"}})});
  EXPECT_THAT(
      select,
      ErrorText("aggregate function \"x'y\" of column \"a\" refused: a function name may hold only "
                "letters, digits and underscores, and may not begin with a digit"));
}

TEST_F(AggregateTest, JoinTypesAndMissingJoinMembers) {
  // JoinTable has two segments here, which gives three quoted names on the right side of ON:
  // `s`.`o`.`cid`.
  const auto joined = [](std::optional<std::string> type) {
    Rule other = table("c", {{.Name = "x"}});
    other.ForeignKey = "id";
    other.JoinTable = std::vector<std::string>{"s", "o"};
    other.JoinColumn = "cid";
    other.JoinType = std::move(type);
    return other;
  };
  // The keyword lookup is an exact, case-sensitive match, and whatever it misses becomes LEFT
  // JOIN. That is why the last three entries, including the empty one, expect the same keyword.
  const std::vector<std::pair<std::string, std::string>> types = {
      {"INNER", "INNER JOIN"},
      {"LEFT", "LEFT JOIN"},
      {"RIGHT", "RIGHT JOIN"},
      {"FULL", "FULL JOIN"},
      {"LEFT OUTER", "LEFT OUTER JOIN"},
      {"RIGHT OUTER", "RIGHT OUTER JOIN"},
      {"FULL OUTER", "FULL OUTER JOIN"},
      {"left", "LEFT JOIN"},
      {"CROSS", "LEFT JOIN"},
      {"", "LEFT JOIN"},
  };
  for (const auto& [type, keyword] : types) {
    EXPECT_EQ(count({table("o"), joined(type)}),
              fmt::format("SELECT COUNT(*) FROM (SELECT `c`.`x` FROM `o` {} `c` ON (`c`.`id` = "
                          "`s`.`o`.`cid`)) AS `t1`",
                          keyword));
  }
  // Any unset join member drops the join, but the rule's columns stay.
  const std::vector<std::function<void(Rule&)>> unset = {
      [](Rule& r) { r.ForeignKey.reset(); },
      [](Rule& r) { r.JoinTable.reset(); },
      [](Rule& r) { r.JoinColumn.reset(); },
      [](Rule& r) { r.JoinType.reset(); },
  };
  for (const auto& drop : unset) {
    Rule other = joined("INNER");
    drop(other);
    EXPECT_EQ(count({table("o"), other}), "SELECT COUNT(*) FROM (SELECT `c`.`x` FROM `o`) AS `t1`");
  }
  // An alias names the joined table and qualifies its columns, but not its groups.
  Rule aliased = joined("INNER");
  aliased.Alias = "cc";
  aliased.Group = {"x"};
  EXPECT_EQ(count({table("o"), aliased}),
            "SELECT COUNT(*) FROM (SELECT `cc`.`x` FROM `o` INNER JOIN `c` AS `cc` ON (`c`.`id` = "
            "`s`.`o`.`cid`) GROUP BY `c`.`x`) AS `t1`");
}

TEST_F(AggregateTest, OutputColumnsComeFromSelectListsOrColumnNames) {
  // In "ydb" a dotted alias is one name, and so is every outer reference to it; other dotted
  // names stay qualified references.
  Rule first = table("a", {{.Name = "x", .As = "ax"}, {.Name = "y"}});
  // This rule sets no join members, so it adds its column to the inner query but no table: FROM
  // holds just `a`.
  Rule second = table("b", {{.Name = "z", .As = "p.q"}});
  second.Sort = {{.Name = "z", .Direction = 1}};
  EXPECT_EQ(aggregate({first, second}),
            "SELECT `ax`, `y`, `p.q` FROM (SELECT `a`.`x` AS `ax`, `a`.`y`, `b`.`z` AS `p.q` "
            "FROM `a`) AS `t1` ORDER BY `p.q` ASC");
  // One Select list in any rule replaces the default output columns of the whole group, so `ax`
  // and `y` vanish from the outer query though the first rule lists nothing. "s.t" is no alias and
  // is split in two, while "p.q" matches an alias and stays one name.
  second.Select = {"only", "s.t", "p.q"};
  EXPECT_EQ(aggregate({first, second}),
            "SELECT `only`, `s`.`t`, `p.q` FROM (SELECT `a`.`x` AS `ax`, `a`.`y`, `b`.`z` AS "
            "`p.q` FROM `a`) AS `t1` ORDER BY `p.q` ASC");
  // Elsewhere the alias and its references are split at the dot.
  sql::RegisterDialect("postgres", sql::DefaultDialectOptions());
  // Clearing the list brings back the default output columns, each named by its alias or, without
  // one, by its own name.
  second.Select = {};
  EXPECT_EQ(aggregate({first, second}, "postgres"),
            "SELECT \"ax\", \"y\", \"p\".\"q\" FROM (SELECT \"a\".\"x\" AS \"ax\", \"a\".\"y\", "
            "\"b\".\"z\" AS \"p\".\"q\" FROM \"a\") AS \"t1\" ORDER BY \"p\".\"q\" ASC");
}

// The FROM and JOIN tables, the ON columns and the selected columns are written by different
// helpers, which must quote a path alike. Were one of them to split `shop/v1.2/orders` at its dot,
// the column would name a table the query does not have.
TEST_F(AggregateTest, YdbTablePathsAreOneNameWhateverDotsTheyHold) {
  Rule first = table("shop/v1.2/orders", {{.Name = "id"}});
  Rule joined = table("shop/x.y", {{.Name = "k"}});
  joined.ForeignKey = "k";
  joined.JoinTable = std::vector<std::string>{"shop/v1.2/orders"};
  joined.JoinColumn = "id";
  joined.JoinType = "INNER";
  EXPECT_EQ(count({first, joined}),
            "SELECT COUNT(*) FROM (SELECT `shop/v1.2/orders`.`id`, `shop/x.y`.`k` FROM "
            "`shop/v1.2/orders` INNER JOIN `shop/x.y` ON (`shop/x.y`.`k` = "
            "`shop/v1.2/orders`.`id`)) AS `t1`");
  // Several segments (a request not collapsed) are one name each.
  EXPECT_EQ(count({Rule{.TableName = {"a.b", "c"}}}),
            "SELECT COUNT(*) FROM (SELECT * FROM `a.b`.`c`) AS `t1`");
}

// Columns are filed in order: "amount" holds `total`, then "amountMAX" holds `biggest` until the
// third column overwrites it with `smallest`. An entry is looked up by name plus function first,
// then by name alone, so AVG, which no column uses, falls back to `total`. A column without an
// alias, or a name not found, is ordered by the entry's own name.
TEST_F(AggregateTest, SortingFindsColumnsByNameAndFunction) {
  Rule rule = table("t", {{.Name = "amount", .As = "total", .Fun = "SUM"},
                          {.Name = "amount", .As = "biggest", .Fun = "MAX"},
                          {.Name = "amount", .As = "smallest", .Fun = "MAX"},
                          {.Name = "plain"}});
  rule.Sort = {
      {.Name = "amount", .Direction = 1},
      {.Name = "amount", .AggFN = "MAX", .Direction = 0},
      {.Name = "amount", .AggFN = "AVG", .Direction = -1},
      {.Name = "plain", .Direction = 2},
      {.Name = "missing", .Direction = 1},
  };
  const std::string text = aggregate({rule});
  EXPECT_TRUE(text.ends_with(
      "ORDER BY `total` ASC, `smallest` DESC, `total` DESC, `plain` DESC, `missing` ASC"))
      << text;
}

TEST_F(AggregateTest, PagingTakesTheLastValueSetAndIsUnsigned) {
  struct Case {
    // Entry i belongs to rule i and an empty brace means unset. Both lists need the same length,
    // because one index walks them together, and at least two entries, because sorts are put on
    // rules 0 and 1 below.
    std::vector<std::optional<int64_t>> limits, offsets;
    std::string tail;
  };
  // A later rule's value replaces an earlier one, but an unset value does not: {5, 7} gives 7 and
  // {5, unset} keeps 5. Zero counts as set, so {5, 0} ends at 0, which is rendered as no clause at
  // all. Negative values wrap to unsigned: -1 becomes 2^64 - 1 and -2 becomes 2^64 - 2.
  const std::vector<Case> cases = {
      {{5, 7}, {{}, {}}, " LIMIT 7"},
      {{5, {}}, {{}, 3}, " LIMIT 5 OFFSET 3"},
      {{5, 0}, {2, 0}, ""},
      // An offset alone follows the largest limit: YQL refuses OFFSET without LIMIT.
      {{5, 0}, {{}, 4}, " LIMIT 18446744073709551615 OFFSET 4"},
      {{-1, {}}, {-2, {}}, " LIMIT 18446744073709551615 OFFSET 18446744073709551614"},
  };
  for (const auto& c : cases) {
    std::vector<Rule> rules;
    for (size_t i = 0; i < c.limits.size(); ++i) {
      Rule rule = table(fmt::format("t{}", i));
      rule.Limit = c.limits[i];
      rule.Offset = c.offsets[i];
      rules.push_back(rule);
    }
    // Unlike limit and offset, sort entries accumulate: the first rule's come first, the second's
    // follow.
    rules[0].Sort = {{.Name = "s", .Direction = 1}};
    rules[1].Sort = {{.Name = "r", .Direction = 2}};
    EXPECT_EQ(aggregate(rules),
              "SELECT * FROM (SELECT * FROM `t0`) AS `t1` ORDER BY `s` ASC, `r` "
              "DESC" +
                  c.tail);
    EXPECT_EQ(count(rules), "SELECT COUNT(*) FROM (SELECT * FROM `t0`) AS `t1`");
  }
}

// An unknown action yields no condition rather than an error, so the middle rule leaves no trace
// in the AND, and on its own it leaves no WHERE clause. Comparing with null by EQ turns into IS
// NULL.
TEST_F(AggregateTest, FiltersOfSeveralRulesAreJoinedWithAnd) {
  Rule first = table("a");
  first.Filter = {{.Name = "x", .Action = "GT", .Value = json::value(1.0)}};
  Rule middle = table("b");
  middle.Filter = {{.Name = "y", .Action = "UNKNOWN", .Value = json::value(1.0)}};
  Rule last = table("c");
  last.Filter = {{.Name = "z", .Action = "EQ", .Value = json::value(nullptr)}};
  EXPECT_EQ(count({first, middle, last}),
            "SELECT COUNT(*) FROM (SELECT * FROM `a` WHERE ((`x` > 1) AND (`z` IS NULL))) AS `t1`");
  EXPECT_EQ(count({middle}), "SELECT COUNT(*) FROM (SELECT * FROM `b`) AS `t1`");
  // Values that cannot be written surface when rendering.
  last.Filter[0].Value = json::parse(R"({"k": 1})");
  EXPECT_EQ(count({last}), "<render error: an object value cannot be written as a SQL literal>");
}

// Each name and value contains the character that could close its quotes: backquotes in names are
// doubled, and backslashes are doubled so that a trailing one cannot swallow the closing quote.
// The LIKE value gets the same treatment inside its % signs. The C++ literals double each
// backslash once more.
TEST_F(AggregateTest, NamesCannotEndTheirQuotedPart) {
  Rule rule = table("we`ird\\", {{.Name = "c`ol", .As = "a`s", .Fun = "SUM"}});
  rule.Group = {"g\\"};
  rule.Filter = {{.Name = "n`", .Action = "LIKE", .Value = json::value("x'\\")}};
  EXPECT_EQ(
      count({rule}),
      "SELECT COUNT(*) FROM (SELECT SUM(`we``ird\\\\`.`c``ol`) AS `a``s` FROM `we``ird\\\\` "
      "WHERE (CAST(`n``` AS TEXT) LIKE '%x\\'\\\\%') GROUP BY `we``ird\\\\`.`g\\\\`) AS `t1`");
  // The empty name passes the builder and is refused when the statement is rendered, as the prefix
  // shows.
  EXPECT_EQ(count({table("")}),
            "<render error: empty identifier: a schema, table or column name is required where a "
            "name is expected>");
}

TEST_F(AggregateTest, ColumnPathsAndMediansOfOtherDialects) {
  // Column `k` gives the median sub-queries something to correlate on: every rule column other
  // than the median's is compared between `median_table` and the outer table.
  Rule rule = table("s.t", {{.Name = "k"}, {.Name = "m", .As = "med", .Fun = "MEDIAN"}});
  rule.Group = {"k"};
  // The mysql form averages the rows numbered FLOOR and CEIL of (total_count + 1) / 2: four rows
  // give 2.5, hence rows 2 and 3, and five rows give row 3 twice. The sqlserver form takes the
  // greatest value of the lower half; of five rows, TOP 50 PERCENT rounds 2.5 up to three. Both
  // start with two parentheses, one from the sub-query and one from the literal around it.
  const std::vector<std::pair<std::string, std::string>> medians = {
      {"clickhouse", R"(median("m"))"},
      {"vertica", R"(APPROXIMATE_MEDIAN("m"))"},
      {"postgres", R"(PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY "m"))"},
      {"unregistered", R"(PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY "m"))"},
      {"mysql",
       "((SELECT AVG(\"value\") AS \"median\" FROM (SELECT \"m\" AS value,\n\t\t\tROW_NUMBER() "
       "OVER (ORDER BY \"m\") AS row_num,\n\t\t\tCOUNT(*) OVER () AS total_count FROM \"s\".\"t\" "
       "AS \"median_table\" WHERE (\"median_table\".\"k\" = \"s\".\"t\".\"k\")) AS \"ranked\" "
       "WHERE (\"row_num\" IN (FLOOR((total_count + 1) / 2), CEIL((total_count + 1) / 2)))))"},
      {"sqlserver",
       "((SELECT MAX(\"median_value\") FROM (SELECT TOP 50 PERCENT \"m\" AS \"median_value\" FROM "
       "\"s\".\"t\" AS \"median_table\" WHERE (\"median_table\".\"k\" = \"s\".\"t\".\"k\") ORDER "
       "BY \"median_value\" ASC) AS \"bottom_half\"))"},
  };
  for (const auto& [dialect, median] : medians) {
    // The builder dispatches on the resolved dialect's name, so these are registered (with
    // default quoting); an unregistered name resolves to "default".
    if (dialect != "unregistered") sql::RegisterDialect(dialect, sql::DefaultDialectOptions());
    EXPECT_EQ(count({rule}, dialect),
              fmt::format("SELECT COUNT(*) FROM (SELECT \"s\".\"t\".\"k\", {} AS \"med\" FROM "
                          "\"s\".\"t\" GROUP BY \"s\".\"t\".\"k\") AS \"t1\"",
                          median))
        << dialect;
  }
  // Without other columns the sub-query has no WHERE clause.
  Rule alone = table("t", {{.Name = "m", .Fun = "MEDIAN"}});
  // The correlation has no other column to compare here, and an AND of no conditions writes no
  // WHERE.
  EXPECT_EQ(count({alone}, "sqlserver"),
            "SELECT COUNT(*) FROM (SELECT ((SELECT MAX(\"median_value\") FROM (SELECT TOP 50 "
            "PERCENT \"m\" AS \"median_value\" FROM \"t\" AS \"median_table\" ORDER BY "
            "\"median_value\" ASC) AS \"bottom_half\")) FROM \"t\") AS \"t1\"");
  // Dotted column names keep their dots in other dialects.
  Rule dotted = table("s.t", {{.Name = "a.b"}});
  // A dotted column takes a separate route: the table part is split at its dots, the column is
  // quoted whole. With "s.t" this gives schema, table and column.
  EXPECT_EQ(count({dotted}, "postgres"),
            "SELECT COUNT(*) FROM (SELECT \"s\".\"t\".\"a.b\" FROM \"s\".\"t\") AS \"t1\"");
  // With no dot in the table name there is no schema part, so two names are written instead of
  // three.
  EXPECT_EQ(count({table("t", {{.Name = "a.b"}})}, "postgres"),
            "SELECT COUNT(*) FROM (SELECT \"t\".\"a.b\" FROM \"t\") AS \"t1\"");
}

}  // namespace
}  // namespace zeduve::cache_connector::builder
