// Value encoding: between YQL literal texts, SQLite storage and Ydb.Value.
//
// Storage forms (see types.h): integers and intervals as SQLite integers (Uint64 values above
// the Int64 range as doubles), floats and decimals as doubles, dates and times as ISO texts
// ("2024-01-02", "2024-01-02T03:04:05Z", "2024-01-02T03:04:05.123456Z"), UUIDs as lower-case
// canonical texts, everything else as text or blob.
//
// SQLite cannot hold a NaN: binding, returning or computing one yields NULL. A float NaN is
// therefore kept as the text kNanText, which SQLite orders after every number (+Inf included)
// and never confuses with NULL. A StorageValue holds the double NaN; only the functions below
// that hand values to SQLite or read them back translate it.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "protos/ydb_value.pb.h"
#include "tools/ydb-lite/types.h"
#include "tools/ydb-lite/value_text.h"

namespace tools::ydb_lite {

inline constexpr std::string_view kNanText = "nan";

// A value as SQLite keeps it. std::monostate is NULL; a Blob wraps bytes.
struct Blob {
  std::string bytes;
  bool operator==(const Blob& other) const { return bytes == other.bytes; }
};
using StorageValue = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// Converts `input` to the storage form of `type`, as CAST does: nothing when the value does not
// fit the type (YQL's CAST then yields NULL). A NULL input stays NULL.
std::optional<StorageValue> ToStorage(const Type& type, const StorageValue& input);

// SQL literal text of the storage form of `value` ("NULL", "42", "'it''s'", "X'00ff'").
std::string SqlLiteral(const StorageValue& value);

// Reads column `column` of the current row of `stmt` as a value of `type` into `out`.
void EncodeColumn(sqlite3_stmt* stmt, int column, const Type& type, Ydb::Value* out);

// Decodes a request parameter into its storage form; nothing with `error` set when the type is
// not supported or the value does not match its type.
std::optional<StorageValue> DecodeParameter(const Ydb::TypedValue& value, std::string* error);
void BindValue(sqlite3_stmt* stmt, int index, const StorageValue& value);
// Sets the result of a SQLite function.
void ResultValue(sqlite3_context* context, const StorageValue& value);

void ToProto(const Type& type, Ydb::Type* out);
std::optional<Type> FromProto(const Ydb::Type& type);

// The SQLite function ydb_cast(value, 'TypeText') that implements YQL's CAST and the typed
// literal functions (Date("..."), Decimal("...", p, s) ...).
void CastFunction(sqlite3_context* context, int argc, sqlite3_value** argv);
StorageValue FromSqlite(sqlite3_value* value);
// The number `value` holds: integers and doubles as they are, texts parsed as CAST parses them
// (kNanText gives NaN). Nothing for NULL, blobs and texts that are not numbers.
std::optional<double> NumberOf(const StorageValue& value);

}  // namespace tools::ydb_lite
