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
  if (!absl::ParseTime("%Y-%m-%dT%H:%M:%E*S", std::string(text.substr(0, comma)), cached_zone,
                       &time, &why)) {
    return base::Fail(base::Errorf("TzTimestamp {:?}: {}", text, why));
  }
  return toTime(absl::ToUnixMicros(time), cached_zone.At(time).offset);
}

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
        members[key.ToString()] = containerJson(payload);
      }
      return members;
    }
    case ydb::Type::Kind::kVariant: {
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
  thread_local ZoneOffsets local(absl::LocalTimeZone());
  const int64_t micros = time.time_since_epoch().count();
  // Offsets change at whole seconds: the second that holds the instant has its offset.
  const int64_t seconds = micros / 1'000'000 - (micros % 1'000'000 < 0);
  return toTime(micros, local.At(seconds));
}

std::string_view UnwrapTypeText(std::string_view type_text) {
  constexpr std::string_view kOptional = "Optional<";
  if (type_text.starts_with(kOptional) && type_text.ends_with('>')) {
    type_text = type_text.substr(kOptional.size(), type_text.size() - kOptional.size() - 1);
  }
  if (type_text.starts_with("Decimal")) return "Decimal";
  return type_text;
}

LoadKind LoadKindOf(std::string_view unwrapped_type) {
  static const auto* kinds = new std::unordered_map<std::string_view, LoadKind>{
      {"Int8", LoadKind::kSigned},       {"Int16", LoadKind::kSigned},
      {"Int32", LoadKind::kSigned},      {"Int64", LoadKind::kSigned},
      {"Uint8", LoadKind::kUnsigned},    {"Uint16", LoadKind::kUnsigned},
      {"Uint32", LoadKind::kUnsigned},   {"Uint64", LoadKind::kUnsigned},
      {"Float", LoadKind::kFloat},       {"Double", LoadKind::kFloat},
      {"Bool", LoadKind::kBool},         {"Date", LoadKind::kTime},
      {"Datetime", LoadKind::kTime},     {"Timestamp", LoadKind::kTime},
      {"Date32", LoadKind::kTime},       {"Datetime64", LoadKind::kTime},
      {"Timestamp64", LoadKind::kTime},  {"TzTimestamp", LoadKind::kZonedTime},
      {"Utf8", LoadKind::kText},         {"Text", LoadKind::kText},
      {"String", LoadKind::kText},       {"Json", LoadKind::kText},
      {"Yson", LoadKind::kText},         {"JsonDocument", LoadKind::kText},
      {"DyNumber", LoadKind::kText},     {"TzDate", LoadKind::kText},
      {"TzDatetime", LoadKind::kText},   {"Uuid", LoadKind::kUuid},
      {"Interval", LoadKind::kInterval}, {"Interval64", LoadKind::kInterval},
      {"Decimal", LoadKind::kDecimal},
  };
  auto found = kinds->find(unwrapped_type);
  return found == kinds->end() ? LoadKind::kClientValue : found->second;
}

base::Error WriteLoadValue(types::json::Writer& w, LoadKind kind, const ydb::Value& value) {
  const bool null = value.IsNull();
  switch (kind) {
    case LoadKind::kSigned:
    case LoadKind::kInterval:
      w.Int(null ? 0 : value.Int64());
      return {};
    case LoadKind::kUnsigned:
      w.Uint(null ? 0 : value.Uint64());
      return {};
    case LoadKind::kFloat:
      w.Double(null ? 0 : value.Double());
      return {};
    case LoadKind::kBool:
      w.Bool(!null && value.Bool());
      return {};
    case LoadKind::kTime:
    case LoadKind::kZonedTime: {
      types::Time time;  // NULL: the zero time
      if (!null) {
        auto read =
            kind == LoadKind::kTime ? value.Time().map(LocalTime) : zonedTime(value.Bytes());
        if (!read) return read.error();
        time = *read;
      }
      JsonWrite(w, time);
      return {};
    }
    case LoadKind::kText:
      w.String(null ? std::string_view() : std::string_view(value.Bytes()));
      return {};
    case LoadKind::kUuid:
      w.String(null ? std::string(kZeroUuid) : value.GetUuid().ToString());
      return {};
    case LoadKind::kDecimal:
      if (null) {
        w.Null();
      } else {
        w.Double(value.GetDecimal().ToDouble());
      }
      return {};
    case LoadKind::kClientValue:
      JsonWrite(w, ClientValue(value));
      return {};
  }
  return {};
}

types::Value PreviewValue(std::string_view unwrapped_type, const ydb::Value& value) {
  if (value.IsNull()) return std::monostate{};
  const ydb::Type& type = value.type().Unwrapped();
  if (unwrapped_type.starts_with("Float") || unwrapped_type.starts_with("Double") ||
      unwrapped_type.starts_with("DyNumber")) {
    if (type.Is(PrimitiveId::kFloat)) return static_cast<float>(value.Double());
    if (type.Is(PrimitiveId::kDouble)) return value.Double();
    return toDouble(ClientValue(value));
  }
  if (unwrapped_type.starts_with("String")) return value.Bytes();
  if (unwrapped_type.starts_with("Uuid")) {
    const ydb::Uuid uuid = value.GetUuid();
    return uuid.IsZero() ? std::string() : uuid.ToString(/*upper=*/true);
  }
  if (unwrapped_type.starts_with("Decimal")) return value.GetDecimal().ToDouble();
  return ClientValue(value);
}

types::Value ClientValue(const ydb::Value& value) {
  if (value.IsNull()) return std::monostate{};
  const ydb::Type& type = value.type().Unwrapped();
  if (type.kind() == ydb::Type::Kind::kDecimal) return value.GetDecimal().ToDouble();
  if (type.kind() == ydb::Type::Kind::kPg) return value.ToString();
  if (type.kind() != ydb::Type::Kind::kPrimitive) return containerJson(value);
  switch (type.primitive()) {
    case PrimitiveId::kBool:
      return value.Bool();
    case PrimitiveId::kInt8:
    case PrimitiveId::kInt16:
    case PrimitiveId::kInt32:
    case PrimitiveId::kInt64:
    case PrimitiveId::kInterval:
    case PrimitiveId::kInterval64:
      return value.Int64();
    case PrimitiveId::kUint8:
    case PrimitiveId::kUint16:
    case PrimitiveId::kUint32:
    case PrimitiveId::kUint64:
      return value.Uint64();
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
      if (!time) return std::monostate{};
      return LocalTime(*time);
    }
    case PrimitiveId::kString:
    case PrimitiveId::kYson:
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
