/*
 * Turns JSON text into an object and copies typed members out of it. Callers parse once, then call
 * a getter for each member; the getters share one key lookup and one wording for type errors.
 * Nested objects and arrays go to a callback, which can use the same getters on the inner object.
 */
#include "zeduve/tools/remote/json.h"

#include <boost/json/parse.hpp>

#include "zeduve/tools/types/json.h"

namespace zeduve::tools::remote::json {

namespace {

base::Error mismatch(std::string_view key, const boost::json::value& value, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}",
                      types::json::KindName(value), key, type);
}

// The value under `key`, or else under the first key that differs only in letter case; nullptr
// when it is missing or null.
const boost::json::value* find(const boost::json::object& object, std::string_view key) {
  // The exact key wins wherever it stands: in {"Name":1,"name":2}, asking for "name" gives 2.
  const boost::json::value* value = object.if_contains(key);
  if (!value) {
    for (const auto& member : object) {
      if (types::json::EqualFold(member.key(), key)) {
        value = &member.value();
        break;
      }
    }
  }
  // An exact key that holds null ends the search too; a differently cased key is not tried in its
  // place.
  return value && !value->is_null() ? value : nullptr;
}

}  // namespace

base::Result<boost::json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  // With `ec` passed, malformed text is reported through it instead of by an exception. Text left
  // over after the value is malformed as well.
  boost::json::value value = boost::json::parse(text, ec);
  if (ec) return base::Fail(base::Errorf("json: {}", ec.message()));
  if (!value.is_object()) {
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into an object", types::json::KindName(value)));
  }
  return std::move(value.as_object());
}

base::Error Get(const boost::json::object& object, std::string_view key, std::string& out) {
  const auto* value = find(object, key);
  // Success without a write to `out`, so a default set by the caller survives; the caller cannot
  // tell this from a key that was read.
  if (!value) return {};
  if (!value->is_string()) return mismatch(key, *value, "string");
  out = std::string(value->as_string());
  return {};
}

base::Error Get(const boost::json::object& object, std::string_view key, bool& out) {
  const auto* value = find(object, key);
  if (!value) return {};
  if (!value->is_bool()) return mismatch(key, *value, "bool");
  out = value->as_bool();
  return {};
}

base::Error Get(const boost::json::object& object, std::string_view key, uint64_t& out) {
  const auto* value = find(object, key);
  if (!value) return {};
  // The parser stores an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds must be accepted. 5 arrives as int64 and passes, -1 is a mismatch, and so is 1.0,
  // which is a double.
  if (value->is_uint64()) {
    out = value->as_uint64();
  } else if (value->is_int64() && value->as_int64() >= 0) {
    out = static_cast<uint64_t>(value->as_int64());
  } else {
    return mismatch(key, *value, "uint64");
  }
  return {};
}

base::Error Get(const boost::json::object& object, std::string_view key, int64_t& out) {
  const auto* value = find(object, key);
  if (!value) return {};
  if (value->is_int64()) {
    out = value->as_int64();
  } else if (value->is_uint64() && value->as_uint64() <= INT64_MAX) {
    out = static_cast<int64_t>(value->as_uint64());
  } else {
    return mismatch(key, *value, "int64");
  }
  return {};
}

base::Error Get(const boost::json::object& object, std::string_view key,
                std::vector<int64_t>& out) {
  const auto* value = find(object, key);
  if (!value) return {};
  if (!value->is_array()) return mismatch(key, *value, "[]int");
  // Collected aside so that a bad element leaves `out` untouched: [1,"x"] fails without storing
  // the 1. On success the old content is replaced, not extended.
  std::vector<int64_t> items;
  for (const auto& item : value->as_array()) {
    if (!item.is_int64() && !(item.is_uint64() && item.as_uint64() <= INT64_MAX)) {
      // A null element fails here as well; only a null in place of the whole array counts as
      // missing.
      return mismatch(key, item, "int");
    }
    items.push_back(item.is_int64() ? item.as_int64() : static_cast<int64_t>(item.as_uint64()));
  }
  out = std::move(items);
  return {};
}

base::Error GetObject(const boost::json::object& object, std::string_view key,
                      const std::function<base::Error(const boost::json::object&)>& decode) {
  const auto* value = find(object, key);
  if (!value) return {};
  if (!value->is_object()) return mismatch(key, *value, "object");
  // The callback's error is returned as it is, without the key added.
  return decode(value->as_object());
}

base::Error GetArray(const boost::json::object& object, std::string_view key,
                     const std::function<base::Error(const boost::json::object&)>& decode) {
  const auto* value = find(object, key);
  if (!value) return {};
  if (!value->is_array()) return mismatch(key, *value, "array");
  // Elements are decoded in order up to the first failure. The ones before it have already reached
  // `decode`, so whatever it stored for them stays.
  for (const auto& item : value->as_array()) {
    if (!item.is_object()) return mismatch(key, item, "object");
    if (auto err = decode(item.as_object())) return err;
  }
  return {};
}

}  // namespace zeduve::tools::remote::json
