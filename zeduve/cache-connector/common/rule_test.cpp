/*
 * Checks that converting request rules keeps every shared member, and that the foreign-key path is
 * built or refused as its inputs demand. The conversion test fills one rule completely and leaves
 * another almost bare, so both copied values and unset ones are covered. The path test runs a
 * table of cases whose expected text is either the path or the error.
 */
#include "zeduve/cache-connector/common/rule.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace zeduve::cache_connector::common {
namespace {

namespace json = boost::json;
namespace types = tools::types;

TEST(RuleTest, ConversionCopiesEverySharedMemberAndLeavesBuilderOnlyMembersEmpty) {
  // Nested one level down in the rule below, so the test also covers the recursive step. Its null
  // list entry must survive the copy.
  types::RuleFilter child{.Name = "c", .Action = "IN", .Value = json::parse("[1, null]")};
  types::Rule first{
      .TableName = {"shop", "orders"},
      .ForeignKey = "fk",
      .JoinTable = std::vector<std::string>{"shop", "customers"},
      .JoinColumn = "id",
      .JoinType = "INNER",
      .Group = {"g"},
      .Column = {{.Name = "amount", .As = "total", .Fun = "SUM"}},
      .Sort = {{.Name = "amount", .Direction = 1}, {.Name = "g", .Direction = 0}},
      .Filter = {{.Name = "p",
                  .Action = "EQ",
                  .Value = json::value(10.0),
                  .Logical = "or",
                  .GroupUid = "u1",
                  .Child = {child}}},
      .Select = {"total"},
      .Limit = 0,
      .Offset = -5,
  };
  // Sets only the table name, to show that the conversion invents no values for the optional
  // members.
  types::Rule second{.TableName = {"t"}};

  const std::vector<Rule> rules = ReqRuleGroupToRuleGroup({first, second});
  // ASSERT rather than EXPECT, because the lines below index into the result and must not run on a
  // shorter one.
  ASSERT_EQ(rules.size(), 2u);
  const Rule& r = rules[0];
  EXPECT_EQ(r.TableName, first.TableName);
  EXPECT_EQ(r.Alias, "");
  EXPECT_EQ(r.ForeignKey, first.ForeignKey);
  EXPECT_EQ(r.JoinTable, first.JoinTable);
  EXPECT_EQ(r.JoinColumn, first.JoinColumn);
  EXPECT_EQ(r.JoinType, first.JoinType);
  EXPECT_EQ(r.Group, first.Group);
  EXPECT_EQ(r.Column, (std::vector<RuleColumn>{{.Name = "amount", .As = "total", .Fun = "SUM"}}));
  // Direction 0 must arrive as 0: the conversion does not map it to one of the named directions.
  EXPECT_EQ(r.Sort, (std::vector<RuleSort>{{.Name = "amount", .AggFN = "", .Direction = 1},
                                           {.Name = "g", .AggFN = "", .Direction = 0}}));
  EXPECT_EQ(r.Select, first.Select);
  // A limit of 0 is a set value, distinct from an unset one, and the negative offset also passes
  // through without a range check.
  EXPECT_EQ(r.Limit, std::optional<int64_t>(0));
  EXPECT_EQ(r.Offset, std::optional<int64_t>(-5));

  const RuleFilter expected_child{
      .Name = "c", .TableName = "", .Action = "IN", .Value = json::parse("[1, null]")};
  const RuleFilter expected{.Name = "p",
                            .TableName = "",
                            .Action = "EQ",
                            .Value = json::value(10.0),
                            .Logical = "or",
                            .GroupUid = "u1",
                            .Child = {expected_child}};
  // Compares the whole tree through the handwritten `RuleFilter::operator==`, children included.
  EXPECT_EQ(r.Filter, std::vector<RuleFilter>{expected});

  // Unset optional members stay unset.
  EXPECT_EQ(rules[1], Rule{.TableName = {"t"}});
  EXPECT_TRUE(ReqRuleGroupToRuleGroup({}).empty());
}

TEST(RuleTest, ForeignKeyPath) {
  struct Case {
    std::vector<std::string> table;
    std::optional<std::string> foreign_key;
    std::optional<std::vector<std::string>> join_table;
    std::string expected;  // path, or the failure text
  };
  // An empty join table still counts as set, so the second row succeeds. The third row holds one
  // empty segment, which keeps its dot and gives ".k". With both members unset, the join table is
  // reported because it is checked first.
  const std::vector<Case> cases = {
      {{"shop", "orders"}, "customer_id", std::vector<std::string>{"x"}, "shop.orders.customer_id"},
      {{}, "customer_id", std::vector<std::string>{}, "customer_id"},
      {{""}, "k", std::vector<std::string>{}, ".k"},
      {{"t"}, std::nullopt, std::vector<std::string>{"x"}, "ForeignKey is required"},
      {{"t"}, std::nullopt, std::nullopt, "JoinTable is required"},
      {{"t"}, "k", std::nullopt, "JoinTable is required"},
  };
  for (const auto& c : cases) {
    const Rule rule{.TableName = c.table, .ForeignKey = c.foreign_key, .JoinTable = c.join_table};
    auto path = BuildForeignKeyPath(rule);
    // Success and failure share one column, so a path where an error was expected shows up as a
    // plain text mismatch.
    EXPECT_EQ(path ? *path : path.error().Text(), c.expected);
  }
}

TEST(RuleTest, OrderDirectionText) {
  EXPECT_EQ(OrderDirectionText(1), "ASC");
  // Includes 0 and a negative value, since anything but 1 counts as descending.
  for (OrderDirection d : {0, 2, -1}) EXPECT_EQ(OrderDirectionText(d), "DESC");
}

}  // namespace
}  // namespace zeduve::cache_connector::common
