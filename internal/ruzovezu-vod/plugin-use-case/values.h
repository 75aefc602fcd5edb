// How the connector writes YDB values in its answers.
//
// Three sets of rules share the conversions here:
// - the load stream writes each column by the kind its type selects (`LoadKind`), with a zero
//   value of that kind in place of NULL, straight into JSON text;
// - the row preview writes a few types its own way (`PreviewValue`) and NULL as null;
// - everything else (aggregate rows, types without a rule) is the value as the client reads it
//   without a typed destination (`ClientValue`).
// Points in time are written in RFC 3339 form in the process's local time zone, TzTimestamp in
// the zone it carries (by all three, so that a preview shows what its load delivers). A Decimal's
// special values (±inf and NaN) are written as null everywhere, as every non-finite number is.
#pragma once

#include <string_view>

#include "base/error.h"
#include "ydb/value.h"
#include "zeduve/tools/types/json.h"
#include "zeduve/tools/types/value.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace types = zeduve::tools::types;

// The destination kind of a load column, chosen by its unwrapped type text.
enum class LoadKind {
  kSigned,       // Int8..Int64: a number, NULL 0
  kUnsigned,     // Uint8..Uint64: a number, NULL 0
  kFloat,        // Float, Double: a number, NULL 0
  kBool,         // NULL false
  kTime,         // Date, Datetime, Timestamp and their wide twins: local time, NULL the zero time
  kZonedTime,    // TzTimestamp: in its own zone, NULL the zero time
  kText,         // Utf8, String, Json, Yson, JsonDocument, DyNumber, TzDate, TzDatetime: NULL ""
  kUuid,         // lower-case text, NULL the all-zero UUID
  kInterval,     // Interval, Interval64: microseconds, NULL 0
  kDecimal,      // the nearest double, NULL null
  kClientValue,  // any other type: the client's own value, NULL null
};

// The type text the connector reports for a column: without the "Optional<...>" of nullable
// columns, and "Decimal" without its precision and scale.
std::string_view UnwrapTypeText(std::string_view type_text);

LoadKind LoadKindOf(std::string_view unwrapped_type);

// Writes one value of a load column of `kind`. Fails only for a zoned time whose text cannot be
// read.
base::Error WriteLoadValue(types::json::Writer& w, LoadKind kind, const ydb::Value& value);

// The row preview's value of a column whose unwrapped type text is `unwrapped_type`.
types::Value PreviewValue(std::string_view unwrapped_type, const ydb::Value& value);

// The value as the client reads it into an untyped destination: numbers, flags and texts as such,
// String and Yson as bytes, Decimal as the nearest double, Uuid as lower-case text, points in
// time (TzTimestamp in its own zone), intervals in microseconds, containers as JSON arrays and
// objects; NULL as null.
types::Value ClientValue(const ydb::Value& value);

// A point in time in the process's local time zone.
types::Time LocalTime(ydb::TimePoint time);

}  // namespace internal::ruzovezu_vod::plugin_use_case
