/*
 * Turns request rules into the records the query builder reads, and derives the dotted path of a
 * foreign key. `ReqRuleGroupToRuleGroup` copies each rule and hands its filter tree to the
 * recursive `reqRuleFilterToRuleFilter`; the inputs are only read. `BuildForeignKeyPath` works on
 * the converted form and reports unset members as errors.
 */
#include "zeduve/cache-connector/common/rule.h"

#include <fmt/format.h>

namespace zeduve::cache_connector::common {

// A `RuleSort` whose direction was left at its default of 0 therefore sorts descending.
std::string_view OrderDirectionText(OrderDirection direction) {
  return direction == kAsc ? "ASC" : "DESC";
}

// Written out rather than defaulted: the members hold RuleFilter itself, and a defaulted
// comparison of such a recursive type crashes clang 14, which builds the fuzzer.
bool RuleFilter::operator==(const RuleFilter& other) const {
  // A member added to RuleFilter must be added here by hand, or filters differing only in it
  // compare equal. Comparing `Child` calls this operator again for each nested filter.
  return Name == other.Name && TableName == other.TableName && Action == other.Action &&
         Value == other.Value && Logical == other.Logical && GroupUid == other.GroupUid &&
         Child == other.Child;
}

std::vector<RuleFilter> reqRuleFilterToRuleFilter(
    const std::vector<tools::types::RuleFilter>& filters) {
  std::vector<RuleFilter> out;
  out.reserve(filters.size());
  for (const auto& filter : filters) {
    out.push_back(RuleFilter{
        .Name = filter.Name,
        .TableName = {},
        .Action = filter.Action,
        .Value = filter.Value,
        .Logical = filter.Logical,
        .GroupUid = filter.GroupUid,
        .Child = reqRuleFilterToRuleFilter(filter.Child),
    });
  }
  return out;
}

std::vector<Rule> ReqRuleGroupToRuleGroup(const std::vector<tools::types::Rule>& rules) {
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (const auto& rule : rules) {
    // Column, Sort and Filter are missing from this list because their element types differ
    // between the two forms; they are converted one by one below.
    Rule converted{
        .TableName = rule.TableName,
        .Alias = {},
        .ForeignKey = rule.ForeignKey,
        .JoinTable = rule.JoinTable,
        .JoinColumn = rule.JoinColumn,
        .JoinType = rule.JoinType,
        .Group = rule.Group,
        .Select = rule.Select,
        .Limit = rule.Limit,
        .Offset = rule.Offset,
    };
    converted.Column.reserve(rule.Column.size());
    for (const auto& column : rule.Column) {
      converted.Column.push_back({.Name = column.Name, .As = column.As, .Fun = column.Fun});
    }
    converted.Sort.reserve(rule.Sort.size());
    for (const auto& sort : rule.Sort) {
      converted.Sort.push_back({.Name = sort.Name, .AggFN = {}, .Direction = sort.Direction});
    }
    converted.Filter = reqRuleFilterToRuleFilter(rule.Filter);
    out.push_back(std::move(converted));
  }
  return out;
}

base::Result<std::string> BuildForeignKeyPath(const Rule& rule) {
  if (!rule.JoinTable) return base::Fail(base::Error::New("JoinTable is required"));
  if (!rule.ForeignKey) return base::Fail(base::Error::New("ForeignKey is required"));
  std::string path = fmt::format("{}", fmt::join(rule.TableName, "."));
  // The join puts dots only between segments, so the one before the key is added here. The test is
  // on the list, not its text: {"shop", "orders"} with "id" gives "shop.orders.id", {} gives "id",
  // and {""} gives ".id".
  if (!rule.TableName.empty()) path += '.';
  path += *rule.ForeignKey;
  return path;
}

}  // namespace zeduve::cache_connector::common
