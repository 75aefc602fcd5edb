// Request form of the rule records: how callers describe an aggregate query.
//
// A rule group is an ordered list of `Rule`s, one per table taking part in the query: the first
// names the table that is read, every further one a table joined to it. These records mirror the
// JSON that callers send as "rule_group"; the query builder consumes its own form of them
// (zeduve/cache-connector/common), produced by `ReqRuleGroupToRuleGroup`.
//
// Absent JSON lists are empty lists, absent texts empty texts; the `std::optional` members stay
// unset when the key is absent or JSON null.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zeduve::tools::types {

// One column of the result. JSON: "name", "as", "fun".
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct RuleColumn {
  std::string Name;
  // Output name; may be empty.
  std::string As;
  // Aggregate function; empty or "GROUP" for a plain column.
  std::string Fun;

  bool operator==(const RuleColumn&) const = default;
};

// One ordering entry. JSON: "name", "direction".
struct RuleSort {
  std::string Name;
  // 1 ascending, any other value descending.
  int64_t Direction = 0;

  bool operator==(const RuleSort&) const = default;
};

// One node of a filter tree. JSON: "name", "action", "value", "logical", "group_uid", "child".
struct RuleFilter {
  std::string Name;
  std::string Action;
  // Operand of the comparison, as decoded: null, boolean, number, text, array or object.
  boost::json::value Value;
  // Connective to the next filter of the same list: "or" in any case means OR, else AND.
  std::string Logical;
  // Carried through for the caller; the builder does not read it.
  std::string GroupUid;
  // Sub-filters; when present they replace this filter's own Action and Value.
  std::vector<RuleFilter> Child;

  bool operator==(const RuleFilter&) const;
};

// One table of the query. JSON keys: "table_name", "foreign_key", "join_table", "join_column",
// "join_type", "group", "column", "sort", "filter", "select", "limit", "offset".
struct Rule {
  // Path of the table, one segment per element.
  std::vector<std::string> TableName;
  std::optional<std::string> ForeignKey;
  std::optional<std::vector<std::string>> JoinTable;
  std::optional<std::string> JoinColumn;
  std::optional<std::string> JoinType;
  std::vector<std::string> Group;
  std::vector<RuleColumn> Column;
  std::vector<RuleSort> Sort;
  std::vector<RuleFilter> Filter;
  // Final output column names; when any rule has some they replace the names from Column.
  std::vector<std::string> Select;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;

  bool operator==(const Rule&) const = default;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace zeduve::tools::types
