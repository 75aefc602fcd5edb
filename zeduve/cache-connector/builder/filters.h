// Filter trees of a rule turned into one SQL condition for the WHERE clause.
//
// Each leaf filter compares a column with a value by its action ("EQ", "IN", "LIKE", ...).
// Filters that cannot be written (unknown action, unusable value, wrong value shape) are left
// out silently; the rest of the tree is built as if they were absent. Neighbouring filters are
// combined with AND, except where the previous filter of the list says "or": AND binds tighter.
//
// Decisions of this module where callers might expect otherwise:
// - A LIKE-family filter whose value is a calendar date casts the bare column to the text type
//   (not the date cast that other actions get for such a value): the pattern is matched against
//   the column's text, which is what a caller searching for a date fragment means.
// - A filter with an empty Name gives a column reference that fails when the statement is
//   rendered, whatever its TableName.
// - Filters are never modified: IN and NIN reorder a copy of the value list.
//
// All functions are pure.
#pragma once

#include <boost/json/array.hpp>
#include <optional>
#include <string>
#include <vector>

#include "zeduve/cache-connector/builder/options.h"
#include "zeduve/cache-connector/builder/sql/statement.h"
#include "zeduve/cache-connector/common/rule.h"

namespace zeduve::cache_connector::builder {

// Usable unless null, an empty list, a list with an unusable member or an empty Date. Every
// text (the empty one too), number, boolean and object is usable.
bool IsValidValue(const common::Value& value);
// A text of exactly the form YYYY-MM-DD naming a valid calendar date, or a non-empty typed list
// of texts that all are.
bool IsValueDate(const common::Value& value);
// A text of the form YYYY-MM-DDTHH:MM:SS.fffZ (three fraction digits, literal Z) or
// YYYY-MM-DDTHH:MM, with valid fields.
bool IsValueDatetime(const common::Value& value);
// The members of a non-empty typed list of texts that all are date-times; nullopt otherwise.
std::optional<std::vector<std::string>> isValueDateTimeArray(const common::Value& value);

// The text form used in LIKE patterns: texts unchanged, true/false, null as "<nil>", numbers in
// the shortest form (exponent form below 1e-4 and from 1e6), lists as "[a b]".
std::string ValueText(const common::Value& value);

struct FilterNullResult {
  // Whether a null was removed.
  bool removed_null = false;
  // False when an unusable member was met (the walk stops there).
  bool ok = true;
};
// Removes nulls from `list` in place: each null is replaced by the last member, so the order of
// the rest changes ((1, null, 2, 3) becomes (1, 3, 2)).
FilterNullResult filterNull(boost::json::array& list);

// The condition of the IN and NIN actions for `column`; empty when the value gives none.
sql::Expr makeInExpr(const sql::Expr& column, const common::Value& value,
                     const BuildOptions& options);
sql::Expr makeNinExpr(const sql::Expr& column, const common::Value& value);

// The condition of one leaf filter; empty when the filter gives none.
sql::Expr makeFilterExpr(const common::RuleFilter& filter, const BuildOptions& options);

// The condition of a whole filter list: always an OR list of AND groups (possibly empty).
sql::Expr makeFiltersDeep(const std::vector<common::RuleFilter>& filters,
                          const BuildOptions& options);

}  // namespace zeduve::cache_connector::builder
