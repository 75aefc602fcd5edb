/*
 * Builds SQL conditions from rule filters. makeFiltersDeep walks a filter list, recurses into
 * children and passes each leaf that has an action to makeFilterExpr, which resolves the column,
 * decides on a date cast from the value and picks the SQL form by action. IN and NIN go on to
 * makeInExpr and makeNinExpr, which use filterNull to separate nulls from the other members, since
 * SQL list membership cannot match NULL. An empty Expr travels back up as the sign for no
 * condition. Nothing is kept between calls.
 */
#include "zeduve/cache-connector/builder/filters.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "zeduve/cache-connector/builder/sql/number.h"
#include "zeduve/tools/types/json.h"

namespace zeduve::cache_connector::builder {
namespace {

namespace json = boost::json;
using sql::Expr;
using sql::Op;

const json::value* asJson(const common::Value& value) { return std::get_if<json::value>(&value); }

// The returned view points into `value`, so it must not outlive it. Only JSON strings count: a
// common::Date gives nullopt, so it gets no date cast.
std::optional<std::string_view> textOf(const common::Value& value) {
  const json::value* v = asJson(value);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

bool isNull(const common::Value& value) {
  const json::value* v = asJson(value);
  return v != nullptr && v->is_null();
}

bool isList(const common::Value& value) {
  const json::value* v = asJson(value);
  return v != nullptr ? v->is_array() : std::holds_alternative<common::TextList>(value);
}

// Reads `count` decimal digits at `pos`.
bool digits(std::string_view s, size_t pos, size_t count, int& out) {
  out = 0;
  // There is no bounds check, so callers must know that `s` holds at least pos + count characters.
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of `s` with a valid month and day.
bool datePart(std::string_view s) {
  int year = 0, month = 0, day = 0;
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || !digits(s, 0, 4, year) ||
      !digits(s, 5, 2, month) || !digits(s, 8, 2, day)) {
    return false;
  }
  // The month must be in range before month - 1 indexes kDays below.
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap only when divisible by 400: 2000-02-29 passes, 1900-02-29 does not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = month == 2 && leap ? 29 : kDays[static_cast<size_t>(month - 1)];
  return day <= days;
}

bool isCalendarDate(std::string_view s) { return s.size() == 10 && datePart(s); }

// "THH:MM" at `pos`.
bool timePart(std::string_view s, size_t pos) {
  // Reads s[pos] to s[pos + 5]; isDateTime calls it only once the length is known to be 16 or 24.
  int hour = 0, minute = 0;
  return s[pos] == 'T' && s[pos + 3] == ':' && digits(s, pos + 1, 2, hour) &&
         digits(s, pos + 4, 2, minute) && hour < 24 && minute < 60;
}

bool isDateTime(std::string_view s) {
  if (s.size() == 16) return datePart(s) && timePart(s, 10);
  // YYYY-MM-DDTHH:MM:SS.fffZ
  int second = 0, fraction = 0;
  return s.size() == 24 && datePart(s) && timePart(s, 10) && s[16] == ':' &&
         digits(s, 17, 2, second) && second < 60 && s[19] == '.' && digits(s, 20, 3, fraction) &&
         s[23] == 'Z';
}

std::string jsonText(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "<nil>";
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
      // Integers take the same double formatting as fractions, so 1000000 becomes "1e+06" while
      // 123456 stays as it is.
      return sql::FormatShortest(static_cast<double>(v.get_int64()));
    case json::kind::uint64:
      return sql::FormatShortest(static_cast<double>(v.get_uint64()));
    case json::kind::double_:
      return sql::FormatShortest(v.get_double());
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.get_array().size(); ++i) {
        if (i > 0) out += ' ';
        out += jsonText(v.get_array()[i]);
      }
      return out + "]";
    }
    case json::kind::object: {
      // Members sorted by key, as "map[key:value ...]".
      std::vector<const json::key_value_pair*> members;
      // Sorting pointers avoids copying members and makes the text independent of insertion order:
      // {"b": 2, "a": "x"} gives "map[a:x b:2]".
      for (const auto& member : v.get_object()) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      std::string out = "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::string(members[i]->key()) + ":" + jsonText(members[i]->value());
      }
      return out + "]";
    }
  }
  return {};
}

Expr nullValue() { return sql::Val(json::value(nullptr)); }

// (C IS NULL)
Expr isNullExpr(const Expr& column) { return sql::Compare(column, Op::kIs, nullValue()); }

// The pattern and operator of each LIKE-family action.
struct LikeForm {
  std::string_view action;
  Op op;
  bool leading_percent;
  bool trailing_percent;
};

// Matched on the exact action text. For the value "x", LIKE gives %x%, START_LIKE gives x% and
// END_LIKE gives %x.
constexpr std::array<LikeForm, 12> kLikeForms = {{
    {"LIKE", Op::kLike, true, true},
    {"NLIKE", Op::kNotLike, true, true},
    {"LIKE_I", Op::kILike, true, true},
    {"NLIKE_I", Op::kNotILike, true, true},
    {"START_LIKE", Op::kLike, false, true},
    {"NSTART_LIKE", Op::kNotLike, false, true},
    {"START_LIKE_I", Op::kILike, false, true},
    {"NSTART_LIKE_I", Op::kNotILike, false, true},
    {"END_LIKE", Op::kLike, true, false},
    {"NEND_LIKE", Op::kNotLike, true, false},
    {"END_LIKE_I", Op::kILike, true, false},
    {"NEND_LIKE_I", Op::kNotILike, true, false},
}};

// The two members of a list of exactly two, as literal expressions.
std::optional<std::pair<Expr, Expr>> pairOf(const common::Value& value) {
  // Only the member count decides: [null, 5] still forms a pair.
  if (const json::value* v = asJson(value)) {
    if (!v->is_array() || v->get_array().size() != 2) return std::nullopt;
    return std::pair{sql::Val(v->get_array()[0]), sql::Val(v->get_array()[1])};
  }
  if (const auto* texts = std::get_if<common::TextList>(&value)) {
    if (texts->items.size() != 2) return std::nullopt;
    return std::pair{sql::Val(json::value(texts->items[0])),
                     sql::Val(json::value(texts->items[1]))};
  }
  return std::nullopt;
}

}  // namespace

bool IsValidValue(const common::Value& value) {
  if (const json::value* v = asJson(value)) {
    if (v->is_null()) return false;
    if (!v->is_array()) return true;
    const auto& array = v->get_array();
    // all_of is true for an empty range, so emptiness is tested separately. Nested lists recurse:
    // [1, [2]] is usable, [[]] is not.
    return !array.empty() && std::all_of(array.begin(), array.end(), [](const json::value& m) {
      return IsValidValue(common::Value(m));
    });
  }
  if (const auto* texts = std::get_if<common::TextList>(&value)) return !texts->items.empty();
  return !std::get<common::Date>(value).text.empty();
}

bool IsValueDate(const common::Value& value) {
  if (auto text = textOf(value)) return isCalendarDate(*text);
  // Only the typed list can be a list of dates; a JSON array of the same texts falls through to
  // false.
  if (const auto* texts = std::get_if<common::TextList>(&value)) {
    return !texts->items.empty() &&
           std::all_of(texts->items.begin(), texts->items.end(), isCalendarDate);
  }
  return false;
}

bool IsValueDatetime(const common::Value& value) {
  auto text = textOf(value);
  return text && isDateTime(*text);
}

std::optional<std::vector<std::string>> isValueDateTimeArray(const common::Value& value) {
  const auto* texts = std::get_if<common::TextList>(&value);
  // Both date-time forms may be mixed in one list, but a single plain date disqualifies it.
  if (texts == nullptr || texts->items.empty() ||
      !std::all_of(texts->items.begin(), texts->items.end(), isDateTime)) {
    return std::nullopt;
  }
  return texts->items;
}

std::string ValueText(const common::Value& value) {
  if (const json::value* v = asJson(value)) return jsonText(*v);
  if (const auto* texts = std::get_if<common::TextList>(&value)) {
    return fmt::format("[{}]", fmt::join(texts->items, " "));
  }
  return std::get<common::Date>(value).text;
}

FilterNullResult filterNull(json::array& list) {
  FilterNullResult result;
  for (size_t i = 0; i < list.size();) {
    if (list[i].is_null()) {
      // The index stays put after a removal because the member moved in may itself be null. With
      // [null, null, 1] the 1 moves to the front, then the null at index 1 is popped, leaving [1].
      list[i] = list.back();
      list.pop_back();
      result.removed_null = true;
      continue;
    }
    // Nulls are handled above, so this catches empty lists and lists with unusable members.
    // Earlier removals may already have reordered the list, so makeInExpr and makeNinExpr drop it
    // when ok is false.
    if (!IsValidValue(common::Value(list[i]))) {
      result.ok = false;
      return result;
    }
    ++i;
  }
  return result;
}

Expr makeInExpr(const Expr& column, const common::Value& value, const BuildOptions& options) {
  if (!options.ParseDateExpr.empty()) {
    if (IsValueDatetime(value)) {
      // A single date-time becomes an equality, as in (`c` = parse('2024-01-31T10:00')), not a
      // one-member IN.
      return sql::Compare(column, Op::kEq, sql::Literal(options.ParseDateExpr, {sql::Val(value)}));
    }
    if (auto texts = isValueDateTimeArray(value)) {
      std::vector<Expr> members;
      for (auto& text : *texts) {
        members.push_back(sql::Literal(options.ParseDateExpr, {sql::Val(json::value(text))}));
      }
      return sql::Compare(column, Op::kIn, sql::Tuple(std::move(members)));
    }
  }
  if (const json::value* v = asJson(value); v != nullptr && v->is_array()) {
    json::array rest = v->get_array();
    const FilterNullResult filtered = filterNull(rest);
    if (!filtered.ok) return {};
    if (!filtered.removed_null) return sql::Compare(column, Op::kIn, sql::Val(json::value(rest)));
    if (rest.empty()) return isNullExpr(column);
    // IN is not true for a NULL column, so the removed null returns as its own test: ["north",
    // null] gives IN ('north') OR IS NULL.
    return sql::Or({sql::Compare(column, Op::kIn, sql::Val(json::value(std::move(rest)))),
                    isNullExpr(column)});
  }
  if (std::holds_alternative<common::TextList>(value)) {
    return sql::Compare(column, Op::kIn, sql::Val(value));
  }
  if (isNull(value)) return isNullExpr(column);
  if (IsValidValue(value)) return sql::Compare(column, Op::kIn, sql::Tuple({sql::Val(value)}));
  return {};
}

Expr makeNinExpr(const Expr& column, const common::Value& value) {
  // Adds the NULL rows back: NOT IN gives NULL, not true, for a NULL column, so those rows would
  // otherwise drop out.
  const auto not_in = [&](Expr list) {
    return sql::Or({sql::Compare(column, Op::kNotIn, std::move(list)), isNullExpr(column)});
  };
  if (const json::value* v = asJson(value); v != nullptr && v->is_array()) {
    json::array rest = v->get_array();
    const FilterNullResult filtered = filterNull(rest);
    if (!filtered.ok) return {};
    if (!filtered.removed_null) return not_in(sql::Val(json::value(std::move(rest))));
    if (rest.empty()) return sql::Compare(column, Op::kIsNot, nullValue());
    // A null in the list asks to exclude NULL rows, and NOT IN alone already does that, so the IS
    // NULL test of not_in is left off.
    return sql::Compare(column, Op::kNotIn, sql::Val(json::value(std::move(rest))));
  }
  if (std::holds_alternative<common::TextList>(value)) return not_in(sql::Val(value));
  if (isNull(value)) return sql::Compare(column, Op::kIsNot, nullValue());
  if (IsValidValue(value)) return not_in(sql::Tuple({sql::Val(value)}));
  return {};
}

Expr makeFilterExpr(const common::RuleFilter& filter, const BuildOptions& options) {
  // An empty name is no column at all: the empty reference fails when rendered.
  const Expr bare = filter.Name.empty() ? sql::Ident({})
                                        : sql::ParseColumnRef(filter.TableName + "." + filter.Name);
  const common::Value& value = filter.Value;
  // The LIKE family goes back to `bare`; the other actions compare through this cast.
  const Expr column = IsValueDate(value) ? sql::Cast(bare, options.DateType) : bare;
  const std::string_view action = filter.Action;
  const json::value* v = asJson(value);
  const bool is_bool = v != nullptr && v->is_bool();

  if (action == "EQ") {
    // Null goes first because `= NULL` is never true. Lists keep their members unchanged here,
    // unlike in makeInExpr: [1, null] gives IN (1, NULL).
    if (isNull(value)) return isNullExpr(column);
    if (is_bool) return sql::Compare(column, Op::kIs, sql::Val(value));
    if (isList(value)) return sql::Compare(column, Op::kIn, sql::Val(value));
    return sql::Compare(column, Op::kEq, sql::Val(value));
  }
  if (action == "NEQ") {
    if (isNull(value)) return sql::Compare(column, Op::kIsNot, nullValue());
    const Op op = is_bool ? Op::kIsNot : isList(value) ? Op::kNotIn : Op::kNeq;
    // NULL rows count as different from the value; the comparison alone would leave them out for
    // numbers, texts and lists.
    return sql::Or({sql::Compare(column, op, sql::Val(value)), isNullExpr(column)});
  }
  static constexpr std::array<std::pair<std::string_view, Op>, 4> kOrdering = {{
      {"GT", Op::kGt},
      {"GTE", Op::kGte},
      {"LT", Op::kLt},
      {"LTE", Op::kLte},
  }};
  for (const auto& [name, op] : kOrdering) {
    if (action == name) return sql::Compare(column, op, sql::Val(value));
  }
  if (action == "IN") return makeInExpr(column, value, options);
  if (action == "NIN") return makeNinExpr(column, value);
  for (const LikeForm& form : kLikeForms) {
    if (action != form.action) continue;
    std::string pattern = form.leading_percent ? "%" : "";
    pattern += ValueText(value);
    if (form.trailing_percent) pattern += '%';
    return sql::Compare(sql::Cast(bare, options.TextType), form.op, sql::Val(json::value(pattern)));
  }
  if (action == "RANGE" || action == "DATE_RANGE") {
    auto bounds = pairOf(value);
    if (!bounds) return {};
    return sql::And({sql::Compare(column, Op::kGte, std::move(bounds->first)),
                     sql::Compare(column, Op::kLte, std::move(bounds->second))});
  }
  if (action == "NRANGE" || action == "NDATE_RANGE") {
    auto bounds = pairOf(value);
    if (!bounds) return {};
    // The strict complement of the inclusive range: for [1, 5], the values 1 and 5 do not match.
    // Unlike NEQ, no IS NULL test is added, so a NULL column matches neither form.
    return sql::Or({sql::Compare(column, Op::kLt, std::move(bounds->first)),
                    sql::Compare(column, Op::kGt, std::move(bounds->second))});
  }
  return {};
}

Expr makeFiltersDeep(const std::vector<common::RuleFilter>& filters, const BuildOptions& options) {
  std::vector<Expr> or_list;
  std::vector<Expr> group;
  for (size_t i = 0; i < filters.size(); ++i) {
    const common::RuleFilter& filter = filters[i];
    Expr condition;
    if (!filter.Child.empty()) {
      // Present even when the children give nothing: it still splits the OR list.
      condition = makeFiltersDeep(filter.Child, options);
    } else {
      // Skipping comes before the connective is read, so the "or" in front of a skipped filter is
      // not applied: a (or), skipped x (and), b gives a AND b.
      if (filter.Action.empty()) continue;
      condition = makeFilterExpr(filter, options);
      if (condition.empty()) continue;
    }
    // The connective comes from the previous filter of the list, even one that was skipped.
    if (i > 0 && tools::types::json::EqualFold(filters[i - 1].Logical, "or")) {
      // An "or" closes the current AND group. For a (or), b, c the group holding a closes at b,
      // and b and c share the next one: a OR (b AND c).
      sql::AppendCondition(or_list, sql::And(std::move(group)));
      // A moved-from vector has unspecified contents, so it is emptied before reuse.
      group.clear();
    }
    sql::AppendCondition(group, std::move(condition));
  }
  // The last group has no following filter to close it, so it is added here.
  sql::AppendCondition(or_list, sql::And(std::move(group)));
  return sql::Or(std::move(or_list));
}

}  // namespace zeduve::cache_connector::builder
