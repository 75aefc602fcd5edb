// Builder form of the rule records, and the conversion from the request form.
//
// The query builder (zeduve/cache-connector/builder) consumes these records. They carry three
// members the request form lacks (`Rule::Alias`, `RuleSort::AggFN`, `RuleFilter::TableName`) for
// callers that build rules in code; a converted request always leaves them empty.
//
// A filter value is a `Value`: the decoded JSON value, or one of two kinds that only code can
// supply, a typed list of texts (`TextList`) and a calendar date (`Date`).
//
// Everything here is pure and may run in any number of tasks at once.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "zeduve/tools/types/rule.h"

namespace zeduve::cache_connector::common {

// 1 means ascending; every other value descending. The request's integer is taken unmapped.
using OrderDirection = int64_t;
inline constexpr OrderDirection kAsc = 1;
inline constexpr OrderDirection kDesc = 2;

// "ASC" for 1, "DESC" for anything else.
std::string_view OrderDirectionText(OrderDirection direction);

// A calendar date given as text, e.g. "2024-01-31"; usable as a filter value only when not empty.
// It is written into SQL as a text literal of `Text`.
struct Date {
  std::string text;

  bool operator==(const Date&) const = default;
};

// A list of texts built in code (JSON decoding never yields one; it yields a JSON array).
struct TextList {
  std::vector<std::string> items;

  bool operator==(const TextList&) const = default;
};

using Value = std::variant<boost::json::value, TextList, Date>;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct RuleColumn {
  std::string Name;
  std::string As;
  std::string Fun;

  bool operator==(const RuleColumn&) const = default;
};

struct RuleSort {
  std::string Name;
  // Aggregate function of the sorted column; tells apart several columns of one name.
  std::string AggFN;
  OrderDirection Direction = 0;

  bool operator==(const RuleSort&) const = default;
};

struct RuleFilter {
  std::string Name;
  // Qualifier written in front of Name with a "."; empty means unqualified.
  std::string TableName;
  std::string Action;
  common::Value Value;
  std::string Logical;
  std::string GroupUid;
  std::vector<RuleFilter> Child;

  bool operator==(const RuleFilter&) const;
};

struct Rule {
  std::vector<std::string> TableName;
  // When set, qualifies the rule's selected columns instead of the table path and becomes the
  // alias of a joined table.
  std::string Alias;
  std::optional<std::string> ForeignKey;
  std::optional<std::vector<std::string>> JoinTable;
  std::optional<std::string> JoinColumn;
  std::optional<std::string> JoinType;
  std::vector<std::string> Group;
  std::vector<RuleColumn> Column;
  std::vector<RuleSort> Sort;
  std::vector<RuleFilter> Filter;
  std::vector<std::string> Select;
  std::optional<int64_t> Limit;
  std::optional<int64_t> Offset;

  bool operator==(const Rule&) const = default;
};

// A table of a database with its columns, as table listing reports it.
// JSON: "name", "type".
struct TableColumn {
  std::string Name;
  std::string Type;

  bool operator==(const TableColumn&) const = default;
};

// JSON: "name", "scheme", "columns".
struct Table {
  std::string Name;
  std::string Scheme;
  std::vector<TableColumn> Columns;

  bool operator==(const Table&) const = default;
};
// NOLINTEND(readability-identifier-naming)

// Converts a request rule group; same length and order, never fails. Alias, AggFN and the
// filters' TableName are left empty.
std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<tools::types::Rule>& rules);

// The recursive filter conversion behind ReqRuleGroupToRuleGroup.
std::vector<RuleFilter> reqRuleFilterToRuleFilter(
    const std::vector<tools::types::RuleFilter>& filters);

// The dotted path of the rule's foreign-key column: the TableName segments and ForeignKey joined
// with ".". Fails with "JoinTable is required" or "ForeignKey is required" (checked in that
// order) when the member is unset; JoinTable's value itself is not used.
base::Result<std::string> BuildForeignKeyPath(const Rule& rule);

}  // namespace zeduve::cache_connector::common
