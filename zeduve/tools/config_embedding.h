// A general configuration loader, bound to one record and one environment prefix.
//
// C++ has no reflection, so a record describes its settings once as a `ConfigDescription`: for
// each setting its key ("log.lvl", or a bare name such as "DiscoveryID"), where it lives in the
// record (a member pointer, or a getter and a setter) and, by the member's type, how text is
// converted to it. `Init` merges three layers into the record, key by key: the values the record
// holds when it is called (its defaults), a JSON or YAML file, and environment variables named
// PREFIX_GROUP_MEMBER. `Marshal` renders the record as environment lines, YAML or JSON.
//
// Settings travel as a nested map (`Settings`): one entry per setting under its key, each dotted
// group a nested map, and the loader itself as the empty group "ConfigEmbedding".
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "zeduve/tools/logger.h"

namespace zeduve::tools {

using Settings = boost::json::object;

// Conversion of one setting type to and from settings values. Supported: std::string, bool and the
// signed and unsigned integers. Text converts to numbers as decimal (a "0x" prefix for hex), to
// booleans from 1/0/t/f/true/false in any of the usual spellings; the empty text is zero or false.
template <class T>
struct ConfigValue;

namespace detail {
base::Result<std::string> SettingToText(const boost::json::value& value);
base::Result<bool> SettingToBool(const boost::json::value& value);
base::Result<int64_t> SettingToInt(const boost::json::value& value, int64_t min, int64_t max);
base::Result<uint64_t> SettingToUint(const boost::json::value& value, uint64_t max);
}  // namespace detail

template <>
struct ConfigValue<std::string> {
  static boost::json::value ToSetting(const std::string& v) { return boost::json::value(v); }
  static base::Result<std::string> FromSetting(const boost::json::value& v) {
    return detail::SettingToText(v);
  }
};
template <>
struct ConfigValue<bool> {
  static boost::json::value ToSetting(bool v) { return boost::json::value(v); }
  static base::Result<bool> FromSetting(const boost::json::value& v) {
    return detail::SettingToBool(v);
  }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ConfigValue<T> {
  static boost::json::value ToSetting(T v) { return boost::json::value(v); }
  static base::Result<T> FromSetting(const boost::json::value& v) {
    if constexpr (std::is_signed_v<T>) {
      auto n =
          detail::SettingToInt(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!n) return base::Fail(n.error());
      return static_cast<T>(*n);
    } else {
      auto n = detail::SettingToUint(v, std::numeric_limits<T>::max());
      if (!n) return base::Fail(n.error());
      return static_cast<T>(*n);
    }
  }
};

// One setting of a record, with the record's type erased.
struct ConfigField {
  std::string key;      // "group.member" or a bare name
  bool secret = false;  // masked in every rendering
  std::function<boost::json::value(const void* record)> get;
  // Converts and stores; fails with a text naming the key when the value does not convert.
  std::function<base::Error(void* record, const boost::json::value& value)> set;
};

// The settings of a record type, in declaration order.
template <class Record>
class ConfigDescription {
 public:
  // A setting held in a member of the record (or of a group inside it).
  template <class T>
  ConfigDescription& Member(std::string key, T Record::*member) {
    return Accessor<T>(
        std::move(key), [member](const Record& r) { return r.*member; },
        [member](Record& r, T v) { r.*member = std::move(v); });
  }
  // A setting of a group member: `Member("log.lvl", &Config::Log, &LogConfig::Lvl)`.
  template <class Group, class T>
  ConfigDescription& Member(std::string key, Group Record::*group, T Group::*member) {
    return Accessor<T>(
        std::move(key), [group, member](const Record& r) { return r.*group.*member; },
        [group, member](Record& r, T v) { r.*group.*member = std::move(v); });
  }
  // A setting read and written through functions, e.g. for an atomic member.
  template <class T>
  ConfigDescription& Accessor(const std::string& key, std::function<T(const Record&)> getter,
                              std::function<void(Record&, T)> setter) {
    ConfigField field;
    field.key = key;
    field.get = [getter](const void* r) {
      return ConfigValue<T>::ToSetting(getter(*static_cast<const Record*>(r)));
    };
    field.set = [key, setter](void* r, const boost::json::value& v) -> base::Error {
      auto converted = ConfigValue<T>::FromSetting(v);
      if (!converted) return base::Wrap(converted.error(), "cannot decode \"" + key + "\"");
      setter(*static_cast<Record*>(r), std::move(*converted));
      return {};
    };
    fields_.push_back(std::move(field));
    return *this;
  }
  // Marks the last added setting as secret: renderings show a mask instead of its value.
  ConfigDescription& Secret() {
    fields_.back().secret = true;
    return *this;
  }

  const std::vector<ConfigField>& fields() const { return fields_; }

 private:
  std::vector<ConfigField> fields_;
};

// The text shown in place of secret settings.
inline constexpr std::string_view kSecretMask = "******";

class ConfigEmbedding {
 public:
  // Binds the loader to `record` (which must outlive it and already hold its defaults) and merges
  // the layers into it: defaults < file < environment. `path` names the file (none when empty);
  // its extension selects the format ("json", "yaml"/"yml"). A file that cannot be read or parsed
  // is logged at error level as "tools ConfigEmbedding Init MergeInConfig failed: <cause>" and the
  // defaults stay; "Using config file: <path>" is logged at info level in any case. Both go to
  // `logger` (the fallback logger on standard error by default).
  //
  // File keys match without regard to case; keys the record lacks are ignored. An environment
  // variable set to the empty text counts as set. A value that does not convert to its member's
  // type fails the whole call with "tools ConfigEmbedding Init Unmarshal failed: <cause>"; the
  // caller reports it and stops the process.
  template <class Record>
  base::Error Init(std::string_view path, Record& record, const ConfigDescription<Record>& fields,
                   std::string_view env_prefix, Logger& logger = *FallbackLogger()) {
    value_ = &record;
    fields_ = fields.fields();
    envPrefix_ = std::string(env_prefix);
    return load(path, logger);
  }

  // The bound record as text: "env" (one PREFIX_KEY=value line per setting), "yaml" (keys sorted,
  // groups nested), anything else JSON indented by four spaces with members sorted by key.
  // Secret settings show `kSecretMask`. Before `Init` no record is bound and the text is
  // "error while decode config struct".
  std::string Marshal(std::string_view format) const;

  // The nested settings map of the bound record's current values (secrets masked when asked).
  Settings ToSettings(bool mask_secrets) const;

  const std::string& env_prefix() const { return envPrefix_; }

 private:
  base::Error load(std::string_view path, Logger& logger);

  // The "env" rendering of a nested settings map: breadth first, so every line of one nesting
  // depth comes before the lines of the next one; within a depth keys are sorted.
  std::string marshalEnv(const Settings& settings) const;

  void* value_ = nullptr;
  std::vector<ConfigField> fields_;
  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  std::string envPrefix_;
};

// One pending entry of the environment dump.
// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
struct keyValue {
  std::string key;
  const boost::json::value* value;
};

}  // namespace zeduve::tools
