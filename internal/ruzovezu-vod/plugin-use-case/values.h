// How the connector writes YDB values in its answers, straight into JSON text.
//
// Each column is written by a kind chosen once per query from its unwrapped type text; three sets
// of rules choose:
// - the load stream (`LoadKindOf`) writes a zero value of the column's kind in place of NULL;
// - the row preview (`PageKindOf`) writes a few types its own way and NULL as null;
// - everything else (aggregate rows, types without a rule) is the value as the client reads it
//   without a typed destination (`ClientValue`), NULL as null.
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

// How a column's values are written.
enum class ValueKind {
  // The load's kinds, which write NULL as the zero value of the kind:
  kSigned,     // Int8..Int64: a number, NULL 0
  kUnsigned,   // Uint8..Uint64: a number, NULL 0
  kFloat,      // Float, Double: a number, NULL 0
  kBool,       // NULL false
  kTime,       // Date, Datetime, Timestamp and their wide twins: local time, NULL the zero time
  kZonedTime,  // TzTimestamp: in its own zone, NULL the zero time
  kText,       // Utf8, String, Json, Yson, JsonDocument, DyNumber, TzDate, TzDatetime: NULL ""
  kUuid,       // lower-case text, NULL the all-zero UUID
  kInterval,   // Interval, Interval64: microseconds, NULL 0
  // Kinds that write NULL as null, in the load and in answers alike:
  kDecimal,      // the nearest double
  kClientValue,  // the client's own value (`ClientValue`)
  // The row preview's own kinds, NULL as null:
  kPageNumber,  // Float, Double, DyNumber: a number (a DyNumber's text read as one), else null
  kPageBytes,   // String: its bytes as text
  kPageUuid,    // upper-case text, the all-zero UUID as ""
};

// The type text the connector reports for a column: without the "Optional<...>" of nullable
// columns, and "Decimal" without its precision and scale.
std::string_view UnwrapTypeText(std::string_view type_text);

// The kind of a load column, and of a row preview's column, by its unwrapped type text.
ValueKind LoadKindOf(std::string_view unwrapped_type);
ValueKind PageKindOf(std::string_view unwrapped_type);

// Writes one value of a column of `kind`. Fails only for a zoned time whose text cannot be read
// where the load writes it as a time.
base::Error WriteValue(types::json::Writer& w, ValueKind kind, const ydb::Value& value);

// The value as the client reads it into an untyped destination: numbers, flags and texts as such,
// String and Yson as bytes, Decimal as the nearest double, Uuid as lower-case text, points in
// time (TzTimestamp in its own zone), intervals in microseconds, containers as JSON arrays and
// objects; NULL as null.
types::Value ClientValue(const ydb::Value& value);

// A point in time in the process's local time zone.
types::Time LocalTime(ydb::TimePoint time);

}  // namespace internal::ruzovezu_vod::plugin_use_case
