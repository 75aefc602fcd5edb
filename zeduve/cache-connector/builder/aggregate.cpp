#include "zeduve/cache-connector/builder/aggregate.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "zeduve/cache-connector/builder/filters.h"

namespace zeduve::cache_connector::builder {
namespace {

using common::Rule;
using sql::Expr;

constexpr std::string_view kYdb = "ydb";

std::string joinPath(const std::vector<std::string>& segments) {
  return fmt::format("{}", fmt::join(segments, "."));
}

Expr name(std::string text) { return sql::Ident({std::move(text)}); }

// A sub-query in FROM always carries an alias; `t1` unless told otherwise.
Expr fromSubquery(sql::Select select, std::string alias = "t1") {
  return sql::Aliased(sql::Subquery(std::move(select)), name(std::move(alias)));
}

// A plain name: letters, digits and underscores, not beginning with a digit (which would read as
// a number followed by a name).
bool isFunctionName(std::string_view fun) {
  return !fun.empty() && !(fun[0] >= '0' && fun[0] <= '9') &&
         std::all_of(fun.begin(), fun.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_';
         });
}

// A table named by the segments of its path. YDB names a table by one path (the connector
// collapses it into one segment), so in "ydb" each segment is one quoted name whatever dots it
// holds; elsewhere the segments are joined with "." and split like a column reference. An empty
// path fails when rendered either way.
Expr tableRef(std::string_view dialect, const std::vector<std::string>& segments) {
  return dialect == kYdb ? sql::Ident(segments) : sql::ParseColumnRef(joinPath(segments));
}

// A column of a table named by the segments of its path: in "ydb" the segments and the column,
// each one quoted name, as column paths are written there; elsewhere joined with "." and parsed.
Expr tableColumnRef(std::string_view dialect, std::vector<std::string> segments,
                    const std::string& column) {
  segments.push_back(column);
  return dialect == kYdb ? sql::Ident(std::move(segments))
                         : sql::ParseColumnRef(joinPath(segments));
}

// `column` of the table `qualifier` with a schema taken from the qualifier; the column is
// quoted whole, dots included.
Expr handleQualifiedColumnName(const std::string& qualifier, const std::string& column) {
  const std::vector<std::string> parts = sql::SplitAtDots(qualifier);
  if (parts.size() == 1) return sql::Ident({qualifier, column});
  return sql::Ident({parts[0], parts[1], column});
}

// The path of column `column` of table `qualifier`.
Expr getPath(std::string_view dialect, const std::string& qualifier, const std::string& column) {
  // YDB table paths hold "/" and are one quoted part; both parts are always written.
  if (dialect == kYdb) return sql::QuotedPath({qualifier, column});
  if (column.find('.') != std::string::npos) return handleQualifiedColumnName(qualifier, column);
  return sql::ParseColumnRef(qualifier + "." + column);
}

// The conditions that tie a median sub-query's rows to the outer row: every other column of the
// rule compared with the same column of the outer table.
Expr medianCorrelation(std::string_view dialect, const Rule& rule, const std::string& column,
                       const std::string& table) {
  std::vector<Expr> conditions;
  for (const auto& other : rule.Column) {
    if (other.Name == column) continue;
    conditions.push_back(sql::Compare(sql::ParseColumnRef("median_table." + other.Name),
                                      sql::Op::kEq, getPath(dialect, table, other.Name)));
  }
  return sql::And(std::move(conditions));
}

Expr medianFunc(const std::shared_ptr<const sql::Dialect>& dialect, const std::string& column,
                const Rule& rule) {
  const std::string_view dialect_name = dialect->name();
  // The median column is never qualified with the rule's table.
  const Expr target = sql::ParseColumnRef(column);
  if (dialect_name == kYdb) return sql::Literal("MEDIAN(?)", {target});
  if (dialect_name == "clickhouse") return sql::Literal("median(?)", {target});
  if (dialect_name == "vertica") return sql::Literal("APPROXIMATE_MEDIAN(?)", {target});

  const std::string table = joinPath(rule.TableName);
  const Expr source = sql::Aliased(sql::ParseColumnRef(table), name("median_table"));
  if (dialect_name == "mysql" || dialect_name == "sqlite3") {
    sql::Select ranked{.dialect = dialect};
    ranked.columns = {sql::Literal(
        "? AS value,\n\t\t\tROW_NUMBER() OVER (ORDER BY ?) AS row_num,\n\t\t\tCOUNT(*) OVER () AS "
        "total_count",
        {target, target})};
    ranked.from = source;
    ranked.where = medianCorrelation(dialect_name, rule, column, table);
    sql::Select median{.dialect = dialect};
    median.columns = {sql::Aliased(sql::Func("AVG", {name("value")}), name("median"))};
    median.from = fromSubquery(std::move(ranked), "ranked");
    median.where = sql::Compare(name("row_num"), sql::Op::kIn,
                                sql::Tuple({sql::Literal("FLOOR((total_count + 1) / 2)"),
                                            sql::Literal("CEIL((total_count + 1) / 2)")}));
    return sql::Literal("(?)", {sql::Subquery(std::move(median))});
  }
  if (dialect_name == "sqlserver") {
    sql::Select bottom{.dialect = dialect};
    bottom.columns = {
        sql::Aliased(sql::Literal("TOP 50 PERCENT ?", {target}), name("median_value"))};
    bottom.from = source;
    bottom.where = medianCorrelation(dialect_name, rule, column, table);
    bottom.order_by = {{.expr = name("median_value"), .ascending = true}};
    sql::Select top{.dialect = dialect};
    top.columns = {sql::Func("MAX", {name("median_value")})};
    top.from = fromSubquery(std::move(bottom), "bottom_half");
    return sql::Literal("(?)", {sql::Subquery(std::move(top))});
  }
  return sql::Literal("PERCENTILE_CONT(0.5) WITHIN GROUP(ORDER BY ?)", {target});
}

base::Result<Expr> makeFuncExpr(const std::shared_ptr<const sql::Dialect>& dialect,
                                const common::RuleColumn& column, Expr path, const Rule& rule) {
  const std::string& fun = column.Fun;
  if (fun.empty() || fun == "GROUP") return path;
  if (fun == "COUNT_DISTINCT") return sql::Func("COUNT", {sql::Literal("DISTINCT ?", {path})});
  if (fun == "MEDIAN") return medianFunc(dialect, column.Name, rule);
  // The name is written into the statement as it is.
  if (!isFunctionName(fun)) {
    return base::Fail(base::Error::Typed(InvalidFunctionError{fun, column.Name}));
  }
  return sql::Func(fun, {std::move(path)});
}

// `expr` AS `alias`, the alias split at "." like a column reference; YQL takes one name after AS,
// so in "ydb" the alias is one quoted name, dots included.
Expr makeAlias(std::string_view dialect, Expr expr, const std::string& alias) {
  if (alias.empty()) return expr;
  return sql::Aliased(std::move(expr), dialect == kYdb ? name(alias) : sql::ParseColumnRef(alias));
}

// The aliases the inner query gives its columns.
std::set<std::string, std::less<>> columnAliases(const std::vector<Rule>& rules) {
  std::set<std::string, std::less<>> aliases;
  for (const Rule& rule : rules) {
    for (const auto& column : rule.Column) {
      if (!column.As.empty()) aliases.insert(column.As);
    }
  }
  return aliases;
}

// A column of the inner query named in the outer one, parsed as a column reference; in "ydb", a
// name that is one of the inner query's aliases is that one name, dots included, as AS wrote it.
Expr outerRef(std::string_view dialect, const std::set<std::string, std::less<>>& aliases,
              const std::string& text) {
  if (dialect == kYdb && aliases.contains(text)) return name(text);
  return sql::ParseColumnRef(text);
}

base::Error makeSelect(const std::shared_ptr<const sql::Dialect>& dialect, const Rule& rule,
                       std::vector<Expr>& columns) {
  const std::string qualifier = rule.Alias.empty() ? joinPath(rule.TableName) : rule.Alias;
  for (const auto& column : rule.Column) {
    auto expr =
        makeFuncExpr(dialect, column, getPath(dialect->name(), qualifier, column.Name), rule);
    if (!expr) return expr.error();
    columns.push_back(makeAlias(dialect->name(), std::move(*expr), column.As));
  }
  return {};
}

void makeGroup(std::string_view dialect, const Rule& rule, std::vector<Expr>& group_by) {
  const std::string table = joinPath(rule.TableName);
  for (const auto& group : rule.Group) group_by.push_back(getPath(dialect, table, group));
}

std::string_view joinKeyword(const std::string& join_type) {
  static const std::map<std::string, std::string_view, std::less<>> kKeywords = {
      {"INNER", "INNER JOIN"},           {"LEFT", "LEFT JOIN"},
      {"RIGHT", "RIGHT JOIN"},           {"FULL", "FULL JOIN"},
      {"LEFT OUTER", "LEFT OUTER JOIN"}, {"RIGHT OUTER", "RIGHT OUTER JOIN"},
      {"FULL OUTER", "FULL OUTER JOIN"},
  };
  auto it = kKeywords.find(join_type);
  return it == kKeywords.end() ? "LEFT JOIN" : it->second;
}

// The join of a rule after the first; none when any of its four join members is unset.
std::optional<sql::Join> makeJoin(std::string_view dialect, const Rule& rule) {
  if (!rule.JoinType || !rule.JoinColumn || !rule.ForeignKey || !rule.JoinTable) {
    return std::nullopt;
  }
  auto foreign_key = common::BuildForeignKeyPath(rule);
  if (!foreign_key) return std::nullopt;  // unreachable: both members were checked above
  Expr table = tableRef(dialect, rule.TableName);
  if (!rule.Alias.empty()) table = sql::Aliased(std::move(table), name(rule.Alias));
  // Outside "ydb" the foreign key path is the rule's table path and key joined with ".".
  Expr left = dialect == kYdb ? tableColumnRef(dialect, rule.TableName, *rule.ForeignKey)
                              : sql::ParseColumnRef(*foreign_key);
  return sql::Join{
      .keyword = std::string(joinKeyword(*rule.JoinType)),
      .table = std::move(table),
      .on = sql::Compare(std::move(left), sql::Op::kEq,
                         tableColumnRef(dialect, *rule.JoinTable, *rule.JoinColumn)),
  };
}

base::Result<sql::Select> buildAggregateInternal(const std::shared_ptr<const sql::Dialect>& dialect,
                                                 const std::vector<Rule>& rules,
                                                 const BuildOptions& options) {
  if (rules.empty()) return base::Fail(EmptyRuleGroupError());
  sql::Select inner{.dialect = dialect};
  inner.from = tableRef(dialect->name(), rules.front().TableName);
  std::vector<const Rule*> filtered;
  for (size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (!rule.Filter.empty()) filtered.push_back(&rule);
    if (i > 0) {
      if (auto join = makeJoin(dialect->name(), rule)) inner.joins.push_back(std::move(*join));
    }
    if (auto err = makeSelect(dialect, rule, inner.columns)) return base::Fail(std::move(err));
    makeGroup(dialect->name(), rule, inner.group_by);
  }
  std::vector<Expr> conditions;
  for (const Rule* rule : filtered) {
    sql::AppendCondition(conditions, makeFiltersDeep(rule->Filter, options));
  }
  inner.where = sql::And(std::move(conditions));
  return inner;
}

sql::Select finalSelect(const std::shared_ptr<const sql::Dialect>& dialect,
                        const std::vector<Rule>& rules, sql::Select inner) {
  sql::Select outer{.dialect = dialect};
  const auto aliases = columnAliases(rules);
  for (const Rule& rule : rules) {
    for (const auto& selected : rule.Select) {
      outer.columns.push_back(outerRef(dialect->name(), aliases, selected));
    }
  }
  if (outer.columns.empty()) {
    for (const Rule& rule : rules) {
      for (const auto& column : rule.Column) {
        outer.columns.push_back(
            outerRef(dialect->name(), aliases, column.As.empty() ? column.Name : column.As));
      }
    }
  }
  outer.from = fromSubquery(std::move(inner));
  return outer;
}

// The ordering of one rule. Columns are found by name; a later column of a name already taken
// is filed under its name followed by its function, which a sort entry's AggFN selects.
void sort(std::string_view dialect, const std::set<std::string, std::less<>>& aliases,
          const Rule& rule, std::vector<sql::OrderBy>& order_by) {
  std::map<std::string, const common::RuleColumn*, std::less<>> columns;
  for (const auto& column : rule.Column) {
    if (!columns.contains(column.Name)) {
      columns[column.Name] = &column;
    } else {
      columns[column.Name + column.Fun] = &column;
    }
  }
  for (const auto& entry : rule.Sort) {
    auto it = columns.find(entry.Name + entry.AggFN);
    if (it == columns.end()) it = columns.find(entry.Name);
    const bool aliased = it != columns.end() && !it->second->As.empty();
    order_by.push_back({.expr = outerRef(dialect, aliases, aliased ? it->second->As : entry.Name),
                        .ascending = entry.Direction == common::kAsc});
  }
}

void pagination(std::string_view dialect, const std::vector<Rule>& rules, sql::Select& outer) {
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  const auto aliases = columnAliases(rules);
  for (const Rule& rule : rules) {
    sort(dialect, aliases, rule, outer.order_by);
    if (rule.Limit) limit = rule.Limit;
    if (rule.Offset) offset = rule.Offset;
  }
  // Passed on bit for bit: a negative value becomes its two's-complement unsigned value.
  if (limit) outer.limit = static_cast<uint64_t>(*limit);
  if (offset) outer.offset = static_cast<uint64_t>(*offset);
}

}  // namespace

const base::Error& EmptyRuleGroupError() {
  static const base::Error kError =
      base::Error::New("rule group is empty: at least one rule is required");
  return kError;
}

std::string InvalidFunctionError::Text() const {
  return fmt::format(
      "aggregate function {:?} of column {:?} refused: a function name may hold only letters, "
      "digits and underscores, and may not begin with a digit",
      function, Column);
}

base::Result<sql::Select> BuildAggregate(std::string_view dialect_name,
                                         const std::vector<Rule>& rules,
                                         const std::vector<BuildOption>& options) {
  const auto dialect = sql::GetDialect(dialect_name);
  auto inner = buildAggregateInternal(dialect, rules, MakeBuildOptions(options));
  if (!inner) return base::Fail(inner.error());
  sql::Select outer = finalSelect(dialect, rules, std::move(*inner));
  pagination(dialect->name(), rules, outer);
  return outer;
}

base::Result<sql::Select> BuildAggregateCount(std::string_view dialect_name,
                                              const std::vector<Rule>& rules,
                                              const std::vector<BuildOption>& options) {
  const auto dialect = sql::GetDialect(dialect_name);
  auto inner = buildAggregateInternal(dialect, rules, MakeBuildOptions(options));
  if (!inner) return base::Fail(inner.error());
  sql::Select count{.dialect = dialect};
  count.columns = {sql::Func("COUNT", {sql::Literal("*")})};
  count.from = fromSubquery(std::move(*inner));
  return count;
}

}  // namespace zeduve::cache_connector::builder
