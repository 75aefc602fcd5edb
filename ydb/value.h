// YDB values as the client hands them out: a typed, immutable value per column of a row.
//
// Scalars keep their wire representation (signed or unsigned integers, doubles, bytes, 128-bit
// integers); accessors interpret them by the value's type. Date and time types give their raw
// counts (days, seconds, microseconds) and points in time; Decimal gives its unscaled 128-bit
// integer with precision and scale; Uuid its 16 bytes in canonical (textual) order. NULL of an
// Optional is a value whose IsNull() is true. Containers keep their items and render a readable
// text. `Scan` reads a value into a typed destination, the way rows are read into variables.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "ydb/types.h"

namespace ydb {

using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

struct Decimal {
  __int128 unscaled = 0;  // value × 10^scale
  uint32_t precision = 22;
  uint32_t scale = 9;

  // Exact decimal text: "-12.3400000000" keeps every digit of the scale. The special values are
  // "inf", "-inf" and "nan" (every unscaled value beyond ±10^35 is a NaN).
  std::string ToString() const;
  // The exact quotient rounded to the nearest double; the special values as the double's own.
  double ToDouble() const;
  // Parses "-12.34" into the given precision and scale; fails on more fractional digits than the
  // scale or more integer digits than precision - scale allows.
  static base::Result<Decimal> Parse(std::string_view text, uint32_t precision, uint32_t scale);

  friend bool operator==(const Decimal&, const Decimal&) = default;
};

struct Uuid {
  std::array<uint8_t, 16> bytes{};  // canonical order: as the text reads

  // "00112233-4455-6677-8899-aabbccddeeff" (upper case on request).
  std::string ToString(bool upper = false) const;
  static base::Result<Uuid> Parse(std::string_view text);
  bool IsZero() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

namespace detail {
struct ValueAccess;
}

class Value {
 public:
  using Pairs = std::vector<std::pair<Value, Value>>;
  using Payload = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                               __int128, std::vector<Value>, Pairs>;

  Value() : type_(std::make_shared<const Type>()) {}
  Value(std::shared_ptr<const Type> type, Payload payload, bool null = false,
        uint32_t variant_index = 0)
      : type_(std::move(type)),
        payload_(std::move(payload)),
        null_(null),
        variant_index_(variant_index) {}

  const Type& type() const { return *type_; }
  const std::shared_ptr<const Type>& type_ptr() const { return type_; }
  // NULL of an Optional (or a value of the Null type).
  bool IsNull() const { return null_; }

  // Accessors read the payload of a non-null value; for an Optional they see the inner value.
  bool Bool() const;
  // Int8..Int64, Interval, Interval64, Date32, Datetime64, Timestamp64.
  int64_t Int64() const;
  // Uint8..Uint64, Date, Datetime, Timestamp.
  uint64_t Uint64() const;
  // Float, Double.
  double Double() const;
  // String, Utf8, Json, JsonDocument, Yson, DyNumber and the text form of TzDate, TzDatetime and
  // TzTimestamp ("2020-09-22T15:00:00,Europe/Moscow").
  const std::string& Bytes() const;
  Decimal GetDecimal() const;
  Uuid GetUuid() const;
  // Date, Datetime, Timestamp and their wide twins as points in time (UTC).
  base::Result<TimePoint> Time() const;
  // Interval and Interval64.
  std::chrono::microseconds Interval() const { return std::chrono::microseconds(Int64()); }
  // Items of List, Tuple, Struct (member order); the single item of a Variant, Tagged or nested
  // Optional.
  const std::vector<Value>& Items() const;
  const Pairs& DictPairs() const;
  uint32_t VariantIndex() const { return variant_index_; }

  // A readable text of any value: numbers in decimal, Date "2024-01-02", Timestamp
  // "2024-01-02T03:04:05.123456Z", Interval in microseconds, Uuid in lower case, containers as
  // "[1,2]", "{'a':1}", "{1:'x'}"; NULL as "NULL".
  std::string ToString() const;

  const Payload& payload() const { return payload_; }
  Payload TakePayload() && { return std::move(payload_); }

 private:
  friend struct detail::ValueAccess;  // rows are decoded into the values of the previous row

  std::shared_ptr<const Type> type_;
  Payload payload_;
  bool null_ = false;
  uint32_t variant_index_ = 0;
};

// Reads `value` into a destination, checking that the value's (unwrapped) type fits it. NULL
// fails unless the destination is an std::optional (which becomes empty) or a Value.
base::Error Scan(const Value& value, bool* out);
base::Error Scan(const Value& value, int8_t* out);
base::Error Scan(const Value& value, int16_t* out);
base::Error Scan(const Value& value, int32_t* out);
base::Error Scan(const Value& value, int64_t* out);
base::Error Scan(const Value& value, uint8_t* out);
base::Error Scan(const Value& value, uint16_t* out);
base::Error Scan(const Value& value, uint32_t* out);
base::Error Scan(const Value& value, uint64_t* out);
base::Error Scan(const Value& value, float* out);
base::Error Scan(const Value& value, double* out);
base::Error Scan(const Value& value, std::string* out);
base::Error Scan(const Value& value, Decimal* out);
base::Error Scan(const Value& value, Uuid* out);
base::Error Scan(const Value& value, TimePoint* out);
base::Error Scan(const Value& value, std::chrono::microseconds* out);
base::Error Scan(const Value& value, Value* out);

template <class T>
base::Error Scan(const Value& value, std::optional<T>* out) {
  if (value.IsNull()) {
    out->reset();
    return {};
  }
  T inner{};
  if (auto err = Scan(value, &inner)) return err;
  *out = std::move(inner);
  return {};
}

// Date texts as base/civil_time.h writes them ("YYYY-MM-DD", expanded years outside 0000-9999):
// days since 1970-01-01, and microseconds since 1970-01-01T00:00:00Z.
std::string FormatDays(int64_t days);
std::string FormatMicros(int64_t micros);  // "YYYY-MM-DDThh:mm:ss[.ffffff]Z"

}  // namespace ydb
