// Row values of query results, as the load stream, the row preview and aggregate answers carry
// them, and their JSON form.
//
// A row is a map from column name to value; it is written as an object whose members stand in
// byte order of the column names. Points in time are written as RFC 3339 text with only the
// fraction of the second that is needed and the zone offset (Z for UTC), raw bytes as standard
// base64, and floating-point values that are not finite as null.
#pragma once

#include <boost/json/value.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zeduve/tools/types/json.h"

namespace zeduve::tools::types {

// A point in time: seconds and nanoseconds since 1970-01-01T00:00:00Z, written in the zone whose
// offset east of UTC is `offset_seconds`. The zero value is 0001-01-01T00:00:00Z.
struct Time {
  int64_t unix_seconds = kZeroUnixSeconds;
  uint32_t nanos = 0;
  int32_t offset_seconds = 0;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;
  friend bool operator==(const Time&, const Time&) = default;
};
// "2024-05-01T10:20:30.5+03:00"; the date as base/civil_time.h writes it (expanded years outside
// 0000-9999).
std::string FormatRFC3339(const Time& time);
// The longest text FormatRFC3339 writes: a 20-digit year with its sign, nine fraction digits and
// an offset.
inline constexpr size_t kMaxRFC3339Size = 64;
// Writes the same text into `out` (at least kMaxRFC3339Size bytes) and returns its length.
size_t FormatRFC3339(const Time& time, char* out);

// Raw bytes, written as base64.
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// One value of a row. `boost::json::value` holds values already in JSON form.
using Value = std::variant<std::monostate, bool, int64_t, uint64_t, double, float, std::string,
                           Bytes, Time, boost::json::value>;

using Row = std::map<std::string, Value>;
// A list of rows; unset is written as null.
using DataType = std::optional<std::vector<Row>>;

// Rows already written as JSON, straight from the database's values: the text of an array of row
// objects, in pieces that follow one another. A large array is kept in pieces of about a megabyte
// so that it never needs one buffer that holds it all, and its writer hands each piece on by
// itself (json::Writer::RawPieces).
struct JsonRows {
  std::vector<std::string> pieces;
  friend bool operator==(const JsonRows&, const JsonRows&) = default;
};

void JsonWrite(json::Writer& w, const Time& time);
void JsonWrite(json::Writer& w, const JsonRows& rows);
void JsonWrite(json::Writer& w, const Bytes& bytes);
void JsonWrite(json::Writer& w, const Value& value);

}  // namespace zeduve::tools::types
