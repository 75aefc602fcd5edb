/*
 * Checks the "ydb" dialect from single tokens up to whole queries. The tests that render SQL
 * register the dialect first and then look it up by kDialectName, because the registry is shared
 * by the process and no test relies on another having run. Expected strings are compared in full,
 * so a change in the builder's spacing, quoting or qualification shows up here too.
 */
#include "internal/ruzovezu-vod/builder/dialect.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "zeduve/cache-connector/builder/aggregate.h"
#include "zeduve/cache-connector/common/rule.h"
#include "zeduve/tools/types/rule.h"

namespace internal::ruzovezu_vod::builder {
namespace {

namespace json = boost::json;
namespace common = zeduve::cache_connector::common;
namespace types = zeduve::tools::types;
using zeduve::cache_connector::builder::BuildAggregate;
using zeduve::cache_connector::builder::BuildAggregateCount;

TEST(YdbDialectTest, RegistrationQuotesNamesWithBackticks) {
  RegisterDialect();
  RegisterDialect();  // repeated start-up registration replaces, it does not add
  const auto dialect = zeduve::cache_connector::builder::sql::GetDialect(kDialectName);
  EXPECT_EQ(dialect->name(), "ydb");
  std::string out;
  // The slash passes through, the backtick is doubled and so is the backslash: the name's one
  // backslash comes out as two, which the C++ literal below spells as four.
  dialect->AppendIdentifier(out, "shop/or`ders\\");
  dialect->AppendText(out, "it's\n");
  EXPECT_EQ(out, "`shop/or``ders\\\\`'it\\'s\\n'");
}

TEST(YdbDialectTest, IsComparesWithNullOnly) {
  RegisterDialect();
  namespace sql = zeduve::cache_connector::builder::sql;
  const auto dialect = sql::GetDialect(kDialectName);
  // Renders one comparison of column c with the given value; the parentheses in the expected texts
  // come from the comparison itself.
  const auto render = [&](sql::Op op, json::value value) {
    return sql::RenderExpr(sql::Compare(sql::Ident({"c"}), op, sql::Val(std::move(value))),
                           *dialect)
        .value();
  };
  EXPECT_EQ(render(sql::Op::kIs, nullptr), "(`c` IS NULL)");
  EXPECT_EQ(render(sql::Op::kIsNot, nullptr), "(`c` IS NOT NULL)");
  EXPECT_EQ(render(sql::Op::kIs, true), "(`c` IS NOT DISTINCT FROM TRUE)");
  EXPECT_EQ(render(sql::Op::kIsNot, false), "(`c` IS DISTINCT FROM FALSE)");
}

TEST(YdbDialectTest, TablePathsCollapseIntoOneSegment) {
  // The first rule covers a join table that is already one segment. The second covers an empty
  // table name, which joins to one empty string, and a segment with a dot in it, which must
  // survive because only "/" is put between segments.
  std::vector<types::Rule> group{
      {.TableName = {"shop", "orders"}, .JoinTable = std::vector<std::string>{"orders"}},
      {.TableName = {}, .JoinTable = std::vector<std::string>{"a", "b.c", "d"}}};
  CollapseTablePaths(group);
  EXPECT_EQ(group[0].TableName, std::vector<std::string>{"shop/orders"});
  EXPECT_EQ(group[0].JoinTable, std::vector<std::string>{"orders"});
  EXPECT_EQ(group[1].TableName, std::vector<std::string>{""});
  EXPECT_EQ(group[1].JoinTable, std::vector<std::string>{"a/b.c/d"});
}

TEST(YdbDialectTest, RequestRuleGroupRendersAsYql) {
  RegisterDialect();
  // A request as the connector receives it, table paths already collapsed to one segment.
  types::Rule orders{.TableName = {"shop/orders"},
                     .Group = {"region"},
                     .Column = {{.Name = "region", .Fun = "GROUP"},
                                {.Name = "amount", .As = "total", .Fun = "SUM"},
                                {.Name = "amount", .As = "med", .Fun = "MEDIAN"}},
                     .Sort = {{.Name = "amount", .Direction = 2}},
                     .Filter = {{.Name = "status", .Action = "EQ", .Value = json::value("paid")}},
                     .Limit = 10,
                     .Offset = 20};
  // ForeignKey is a column of this rule's own table and JoinColumn one of the joined table, which
  // gives `shop/customers`.`id` = `shop/orders`.`customer_id` in the ON clause.
  types::Rule customers{.TableName = {"shop/customers"},
                        .ForeignKey = "id",
                        .JoinTable = std::vector<std::string>{"shop/orders"},
                        .JoinColumn = "customer_id",
                        .JoinType = "LEFT",
                        .Group = {"country"},
                        .Column = {{.Name = "country", .Fun = "GROUP"}}};
  const auto rules = common::ReqRuleGroupToRuleGroup({orders, customers});

  // SUM and the grouped columns are qualified with their table, whereas the MEDIAN argument and
  // the filter column are written bare.
  const std::string inner =
      "SELECT `shop/orders`.`region`, SUM(`shop/orders`.`amount`) AS `total`, MEDIAN(`amount`) "
      "AS `med`, `shop/customers`.`country` FROM `shop/orders` LEFT JOIN `shop/customers` ON "
      "(`shop/customers`.`id` = `shop/orders`.`customer_id`) WHERE (`status` = 'paid') GROUP BY "
      "`shop/orders`.`region`, `shop/customers`.`country`";
  // The sort names the column amount, which two aggregates use; the outer query orders by the
  // alias of the first, total, and Direction 2 becomes DESC.
  EXPECT_EQ(BuildAggregate(kDialectName, rules)->ToSQL().value(),
            "SELECT `region`, `total`, `med`, `country` FROM (" + inner +
                ") AS `t1` ORDER BY `total` DESC LIMIT 10 OFFSET 20");
  // The count wraps the same inner query without ORDER BY, LIMIT or OFFSET, so it counts all
  // groups and not one page of ten.
  EXPECT_EQ(BuildAggregateCount(kDialectName, rules)->ToSQL().value(),
            "SELECT COUNT(*) FROM (" + inner + ") AS `t1`");
}

}  // namespace
}  // namespace internal::ruzovezu_vod::builder
