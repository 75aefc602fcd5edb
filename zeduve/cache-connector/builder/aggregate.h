// Aggregate queries: a rule group turned into one SELECT statement, or into one that counts the
// rows such a statement returns.
//
// The statement has two levels. The inner query reads the first rule's table, joins the tables
// of the further rules, selects and aggregates their columns, filters and groups. The aggregate
// statement wraps it in an outer query, aliased `t1`, that picks the output columns by name and
// orders and pages them; the count statement wraps it in SELECT COUNT(*).
//
// The dialect is looked up by name in the registry (sql/dialect.h); an unknown name falls back
// to "default". The resolved dialect's name also decides how column paths are written and which
// median expression is used ("ydb", "clickhouse", "vertica", "mysql", "sqlite3", "sqlserver",
// anything else the standard PERCENTILE_CONT form).
//
// Both entry points are pure and may run in any number of tasks at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "zeduve/cache-connector/builder/options.h"
#include "zeduve/cache-connector/builder/sql/statement.h"
#include "zeduve/cache-connector/common/rule.h"

namespace zeduve::cache_connector::builder {

// Returned (unwrapped) when the rule group has no rule: the first rule supplies the table of the
// FROM clause, so there is nothing to build. It is a fault of the request, meant to be answered
// as a bad request.
const base::Error& EmptyRuleGroupError();  // "rule group is empty: at least one rule is required"

// The failure for a rule column whose aggregate function name is not a plain name of letters,
// digits and underscores that does not begin with a digit (and is not one of "", "GROUP",
// "COUNT_DISTINCT", "MEDIAN"): such a name would be written into the SQL text as it is, so it is
// refused.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct InvalidFunctionError {
  std::string function;
  std::string Column;
  std::string Text() const;
};
// NOLINTEND(readability-identifier-naming)

// The aggregate statement of `rules` in the dialect `dialect_name`. Fails with
// EmptyRuleGroupError or an InvalidFunctionError; failures that depend on rendering (empty
// names, object values) come from the statement's ToSQL.
base::Result<sql::Select> BuildAggregate(std::string_view dialect_name,
                                         const std::vector<common::Rule>& rules,
                                         const std::vector<BuildOption>& options = {});

// SELECT COUNT(*) FROM (inner query) AS t1: no output columns, ordering or paging. Same failures.
base::Result<sql::Select> BuildAggregateCount(std::string_view dialect_name,
                                              const std::vector<common::Rule>& rules,
                                              const std::vector<BuildOption>& options = {});

}  // namespace zeduve::cache_connector::builder
