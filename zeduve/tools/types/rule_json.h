// JSON member declarations of the request form of the rule records (rule.h), kept apart so that
// the records themselves stay plain.
#pragma once

#include "zeduve/tools/types/json.h"
#include "zeduve/tools/types/rule.h"

namespace zeduve::tools::types {

// The pointer is unnamed and serves only by its type, which picks the overload for the record. The
// first text names the record in error paths, as Probe does in "Probe.exact".
constexpr auto JsonRecord(const RuleColumn*) {
  return json::Describe("RuleColumn", json::Field("name", &RuleColumn::Name),
                        json::Field("as", &RuleColumn::As), json::Field("fun", &RuleColumn::Fun));
}

// Without "direction" the member keeps 0, which rule.h counts as descending.
constexpr auto JsonRecord(const RuleSort*) {
  return json::Describe("RuleSort", json::Field("name", &RuleSort::Name),
                        json::Field("direction", &RuleSort::Direction));
}

// The "child" member holds RuleFilter again, so this one description covers a filter tree of
// whatever depth the decoder admits.
constexpr auto JsonRecord(const RuleFilter*) {
  return json::Describe(
      "RuleFilter", json::Field("name", &RuleFilter::Name),
      json::Field("action", &RuleFilter::Action), json::Field("value", &RuleFilter::Value),
      json::Field("logical", &RuleFilter::Logical), json::Field("group_uid", &RuleFilter::GroupUid),
      json::Field("child", &RuleFilter::Child));
}

// The keys are spelled out apart from the member names, so renaming a member leaves the JSON
// unchanged.
constexpr auto JsonRecord(const Rule*) {
  return json::Describe(
      "Rule", json::Field("table_name", &Rule::TableName),
      json::Field("foreign_key", &Rule::ForeignKey), json::Field("join_table", &Rule::JoinTable),
      json::Field("join_column", &Rule::JoinColumn), json::Field("join_type", &Rule::JoinType),
      json::Field("group", &Rule::Group), json::Field("column", &Rule::Column),
      json::Field("sort", &Rule::Sort), json::Field("filter", &Rule::Filter),
      json::Field("select", &Rule::Select), json::Field("limit", &Rule::Limit),
      json::Field("offset", &Rule::Offset));
}

}  // namespace zeduve::tools::types
