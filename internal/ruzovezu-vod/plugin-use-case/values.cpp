/*
 * Turns YDB values into the JSON of the connector's answers. A column's type text is first
 * stripped and mapped to a kind, and WriteValue then writes the column's values by that kind. Its
 * first switch settles the kinds that replace NULL with a zero value; the others pass one NULL
 * check and reach the second switch. Values without a rule go through ClientValue, which reads
 * scalars itself and hands containers to containerJson, which returns to ClientValue for the
 * scalars inside. Both time zone lookups keep their state per thread, so threads share none of it.
 */
#include "internal/ruzovezu-vod/plugin-use-case/values.h"

#include <absl/time/time.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <string>
#include <unordered_map>

#include "base/base64.h"
#include "internal/ruzovezu-vod/plugin-use-case/zone_offsets.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

using ydb::PrimitiveId;

constexpr std::string_view kZeroUuid = "00000000-0000-0000-0000-000000000000";

// Splits with the remainder rounded down, because the nanosecond field is unsigned and must count
// forward from the second. For -1 microsecond the division gives 0 and -1, which become second -1
// and 999999 microseconds, stored as 999999000 ns.
types::Time toTime(int64_t unix_micros, int32_t offset_seconds) {
  int64_t seconds = unix_micros / 1'000'000;
  int64_t micros = unix_micros % 1'000'000;
  if (micros < 0) {
    micros += 1'000'000;
    --seconds;
  }
  return types::Time{seconds, static_cast<uint32_t>(micros * 1000), offset_seconds};
}

// A TzTimestamp's text: the wall time in its zone, a comma and the zone's name
// ("2020-09-22T15:00:00.123456,Europe/Moscow").
base::Result<types::Time> zonedTime(std::string_view text) {
  const size_t comma = text.rfind(',');
  if (comma == std::string_view::npos) {
    return base::Fail(base::Errorf("TzTimestamp {:?} names no time zone", text));
  }
  const std::string zone_name(text.substr(comma + 1));
  // Zones are looked up by name in a shared, locked cache: remember the last one per thread.
  thread_local std::string cached_name;
  thread_local absl::TimeZone cached_zone;
  // The cache is replaced after a successful load, so an unknown zone returns its error and leaves
  // the remembered pair intact. Name and zone must change together, or a later text would be read
  // in the wrong zone.
  if (zone_name != cached_name) {
    absl::TimeZone zone;
    if (!absl::LoadTimeZone(zone_name, &zone)) {
      return base::Fail(base::Errorf("TzTimestamp {:?}: unknown time zone", text));
    }
    cached_name = zone_name;
    cached_zone = zone;
  }
  absl::Time time;
  std::string why;
  // The wall time is read in the named zone, so the result is an absolute instant. %E*S takes
  // seconds with or without a fraction.
  if (!absl::ParseTime("%Y-%m-%dT%H:%M:%E*S", std::string(text.substr(0, comma)), cached_zone,
                       &time, &why)) {
    return base::Fail(base::Errorf("TzTimestamp {:?}: {}", text, why));
  }
  // The offset is looked up at the parsed instant because a zone's offset varies over the year:
  // America/Chicago gives -06:00 in January and -05:00 in July.
  return toTime(absl::ToUnixMicros(time), cached_zone.At(time).offset);
}

// JSON has no bytes or time type, so inside containers bytes become base64 text and times RFC 3339
// text. The last branch also takes a value that is already JSON.
boost::json::value scalarJson(const types::Value& value) {
  return std::visit(
      [](const auto& v) -> boost::json::value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<V, types::Bytes>) {
          return boost::json::string(base::Base64Encode(v.data));
        } else if constexpr (std::is_same_v<V, types::Time>) {
          return boost::json::string(types::FormatRFC3339(v));
        } else if constexpr (std::is_same_v<V, float>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return boost::json::string(v);
        } else {
          return boost::json::value(v);
        }
      },
      value);
}

// Recurses through the value's type, one JSON level per list, tuple, struct, dict or variant.
// Tagged and Optional add no level: their content stands in their place.
boost::json::value containerJson(const ydb::Value& value) {
  if (value.IsNull()) return nullptr;
  const ydb::Type& type = value.type().Unwrapped();
  switch (type.kind()) {
    case ydb::Type::Kind::kList:
    case ydb::Type::Kind::kTuple: {
      boost::json::array items;
      for (const auto& item : value.Items()) items.push_back(containerJson(item));
      return items;
    }
    case ydb::Type::Kind::kStruct: {
      boost::json::object members;
      for (size_t i = 0; i < value.Items().size() && i < type.names().size(); ++i) {
        members[type.names()[i]] = containerJson(value.Items()[i]);
      }
      return members;
    }
    case ydb::Type::Kind::kDict: {
      boost::json::object members;
      for (const auto& [key, payload] : value.DictPairs()) {
        // JSON keys must be strings, so the key's text form is used. If two keys had the same
        // text, the later pair would replace the earlier one.
        members[key.ToString()] = containerJson(payload);
      }
      return members;
    }
    case ydb::Type::Kind::kVariant: {
      // A variant becomes an object with one member. Over a struct the member carries the chosen
      // field's name; otherwise its index is the label, as in {"1": ...}.
      std::string label = std::to_string(value.VariantIndex());
      if (type.item().kind() == ydb::Type::Kind::kStruct &&
          value.VariantIndex() < type.item().names().size()) {
        label = type.item().names()[value.VariantIndex()];
      }
      boost::json::object member;
      member[label] = value.Items().empty() ? nullptr : containerJson(value.Items()[0]);
      return member;
    }
    case ydb::Type::Kind::kTagged:
    case ydb::Type::Kind::kOptional:
      return value.Items().empty() ? nullptr : containerJson(value.Items()[0]);
    case ydb::Type::Kind::kVoid:
    case ydb::Type::Kind::kNull:
      return nullptr;
    case ydb::Type::Kind::kEmptyList:
      return boost::json::array();
    case ydb::Type::Kind::kEmptyDict:
      return boost::json::object();
    default:
      // ClientValue must read by itself any kind that lands here, as it does for primitives,
      // Decimal and Pg. It sends other kinds back to this function, so a new container kind needs
      // its own case above, or the two would call each other without end.
      return scalarJson(ClientValue(value));
  }
}

// A number from any value the preview meets in a floating-point column; null when there is none.
types::Value toDouble(const types::Value& value) {
  return std::visit(
      [](const auto& v) -> types::Value {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, int64_t> || std::is_same_v<V, uint64_t> ||
                      std::is_same_v<V, double> || std::is_same_v<V, float>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          double parsed = 0;
          auto [end, error] = std::from_chars(v.data(), v.data() + v.size(), parsed);
          // The whole text has to be a number within double's range. ".12e3" gives 120, while
          // "twelve", "12x" and "1e400" all give null.
          if (error != std::errc() || end != v.data() + v.size()) return std::monostate{};
          return parsed;
        } else {
          return std::monostate{};
        }
      },
      value);
}

}  // namespace

types::Time LocalTime(ydb::TimePoint time) {
  // The process's zone is captured at the first call on each thread; a later change of TZ does not
  // reach a thread that has already called this.
  thread_local ZoneOffsets local(absl::LocalTimeZone());
  const int64_t micros = time.time_since_epoch().count();
  // Offsets change at whole seconds: the second that holds the instant has its offset.
  const int64_t seconds = micros / 1'000'000 - (micros % 1'000'000 < 0);
  return toTime(micros, local.At(seconds));
}

std::string_view UnwrapTypeText(std::string_view type_text) {
  constexpr std::string_view kOptional = "Optional<";
  // Removes one layer, so "Optional<Optional<Utf8>>" becomes "Optional<Utf8>". Requiring the
  // closing bracket also keeps the length below from underflowing on a bare "Optional<". The
  // result points into the argument, whose text must outlive it.
  if (type_text.starts_with(kOptional) && type_text.ends_with('>')) {
    type_text = type_text.substr(kOptional.size(), type_text.size() - kOptional.size() - 1);
  }
  if (type_text.starts_with("Decimal")) return "Decimal";
  return type_text;
}

ValueKind LoadKindOf(std::string_view unwrapped_type) {
  // Built on first use and kept until the process ends, so no destructor runs at exit. The keys
  // view string literals and stay valid. Lookup is exact: "List<Int32>" is not found and gets the
  // client's own value.
  static const auto* kinds = new std::unordered_map<std::string_view, ValueKind>{
      {"Int8", ValueKind::kSigned},       {"Int16", ValueKind::kSigned},
      {"Int32", ValueKind::kSigned},      {"Int64", ValueKind::kSigned},
      {"Uint8", ValueKind::kUnsigned},    {"Uint16", ValueKind::kUnsigned},
      {"Uint32", ValueKind::kUnsigned},   {"Uint64", ValueKind::kUnsigned},
      {"Float", ValueKind::kFloat},       {"Double", ValueKind::kFloat},
      {"Bool", ValueKind::kBool},         {"Date", ValueKind::kTime},
      {"Datetime", ValueKind::kTime},     {"Timestamp", ValueKind::kTime},
      {"Date32", ValueKind::kTime},       {"Datetime64", ValueKind::kTime},
      {"Timestamp64", ValueKind::kTime},  {"TzTimestamp", ValueKind::kZonedTime},
      {"Utf8", ValueKind::kText},         {"Text", ValueKind::kText},
      {"String", ValueKind::kText},       {"Json", ValueKind::kText},
      {"Yson", ValueKind::kText},         {"JsonDocument", ValueKind::kText},
      {"DyNumber", ValueKind::kText},     {"TzDate", ValueKind::kText},
      {"TzDatetime", ValueKind::kText},   {"Uuid", ValueKind::kUuid},
      {"Interval", ValueKind::kInterval}, {"Interval64", ValueKind::kInterval},
      {"Decimal", ValueKind::kDecimal},
  };
  auto found = kinds->find(unwrapped_type);
  return found == kinds->end() ? ValueKind::kClientValue : found->second;
}

ValueKind PageKindOf(std::string_view unwrapped_type) {
  // Matched by prefix, first match winning.
  if (unwrapped_type.starts_with("Float") || unwrapped_type.starts_with("Double") ||
      unwrapped_type.starts_with("DyNumber")) {
    return ValueKind::kPageNumber;
  }
  if (unwrapped_type.starts_with("String")) return ValueKind::kPageBytes;
  if (unwrapped_type.starts_with("Uuid")) return ValueKind::kPageUuid;
  if (unwrapped_type.starts_with("Decimal")) return ValueKind::kDecimal;
  // Yson ends up here and is written as base64, although the load writes its bytes as text.
  return ValueKind::kClientValue;
}

base::Error WriteValue(types::json::Writer& w, ValueKind kind, const ydb::Value& value) {
  // Read once, as NULL is handled in two ways: inside each case of the first switch, and by a
  // shared check before the second. A new kind that writes a zero value for NULL belongs in the
  // first.
  const bool null = value.IsNull();
  switch (kind) {
    case ValueKind::kSigned:
    case ValueKind::kInterval:
      w.Int(null ? 0 : value.Int64());
      return {};
    case ValueKind::kUnsigned:
      w.Uint(null ? 0 : value.Uint64());
      return {};
    case ValueKind::kFloat:
      // A stored NaN is not NULL: it comes out as null, while NULL comes out as 0.
      w.Double(null ? 0 : value.Double());
      return {};
    case ValueKind::kBool:
      w.Bool(!null && value.Bool());
      return {};
    case ValueKind::kTime:
    case ValueKind::kZonedTime: {
      types::Time time;  // NULL: the zero time
      if (!null) {
        auto read =
            kind == ValueKind::kTime ? value.Time().map(LocalTime) : zonedTime(value.Bytes());
        // Returns before anything is written for this value, so the writer holds no half-written
        // time.
        if (!read) return read.error();
        time = *read;
      }
      JsonWrite(w, time);
      return {};
    }
    case ValueKind::kText:
      w.String(null ? std::string_view() : std::string_view(value.Bytes()));
      return {};
    case ValueKind::kUuid:
      w.String(null ? std::string(kZeroUuid) : value.GetUuid().ToString());
      return {};
    default:
      break;
  }
  if (null) {
    w.Null();
    return {};
  }
  switch (kind) {
    case ValueKind::kDecimal:
      w.Double(value.GetDecimal().ToDouble());
      return {};
    case ValueKind::kPageNumber: {
      const ydb::Type& type = value.type().Unwrapped();
      if (type.Is(PrimitiveId::kFloat)) {
        // Narrowed back to float so that the shortest float digits are written: 1.1, not
        // 1.100000023841858.
        w.Float(static_cast<float>(value.Double()));
      } else if (type.Is(PrimitiveId::kDouble)) {
        w.Double(value.Double());
      } else {
        JsonWrite(w, toDouble(ClientValue(value)));
      }
      return {};
    }
    case ValueKind::kPageBytes:
      w.String(value.Bytes());
      return {};
    case ValueKind::kPageUuid: {
      const ydb::Uuid uuid = value.GetUuid();
      w.String(uuid.IsZero() ? std::string() : uuid.ToString(/*upper=*/true));
      return {};
    }
    default:
      JsonWrite(w, ClientValue(value));
      return {};
  }
}

types::Value ClientValue(const ydb::Value& value) {
  // NULL comes first because the reads below expect a payload. The kind checks follow, since
  // primitive() has a meaning for primitive types and the switch relies on it.
  if (value.IsNull()) return std::monostate{};
  const ydb::Type& type = value.type().Unwrapped();
  if (type.kind() == ydb::Type::Kind::kDecimal) return value.GetDecimal().ToDouble();
  if (type.kind() == ydb::Type::Kind::kPg) return value.ToString();
  if (type.kind() != ydb::Type::Kind::kPrimitive) return containerJson(value);
  if (ydb::IsSignedInteger(type.primitive())) return value.Int64();
  if (ydb::IsUnsignedInteger(type.primitive())) return value.Uint64();
  switch (type.primitive()) {
    case PrimitiveId::kBool:
      return value.Bool();
    case PrimitiveId::kInterval:
    case PrimitiveId::kInterval64:
      return value.Int64();
    case PrimitiveId::kFloat:
      return static_cast<float>(value.Double());
    case PrimitiveId::kDouble:
      return value.Double();
    case PrimitiveId::kDate:
    case PrimitiveId::kDatetime:
    case PrimitiveId::kTimestamp:
    case PrimitiveId::kDate32:
    case PrimitiveId::kDatetime64:
    case PrimitiveId::kTimestamp64: {
      auto time = value.Time();
      // There is no error to return from here, so a time that cannot be read becomes null, whereas
      // WriteValue reports the same failure for a load column.
      if (!time) return std::monostate{};
      return LocalTime(*time);
    }
    case PrimitiveId::kString:
    case PrimitiveId::kYson:
      // Kept apart from text so that the JSON shows base64: the bytes "ab" are written as "YWI=".
      return types::Bytes{value.Bytes()};
    case PrimitiveId::kUuid:
      return value.GetUuid().ToString();
    case PrimitiveId::kTzTimestamp: {
      // As the load writes it; a text that cannot be read is passed on as it came.
      auto time = zonedTime(value.Bytes());
      if (time) return *time;
      return value.Bytes();
    }
    default:  // Utf8, Json, JsonDocument, DyNumber and the text form of TzDate and TzDatetime
      return value.Bytes();
  }
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
