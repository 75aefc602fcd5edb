// Reading the JSON answers of the platform's services into records: a key matches exactly or,
// failing that, regardless of letter case; unknown keys are ignored, a null or missing key leaves
// the member as it is, and a value of the wrong type is an error that names the key.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zeduve::tools::remote::json {

// Parses `text` as one JSON object.
base::Result<boost::json::object> ParseObject(std::string_view text);

base::Error Get(const boost::json::object& object, std::string_view key, std::string& out);
base::Error Get(const boost::json::object& object, std::string_view key, bool& out);
base::Error Get(const boost::json::object& object, std::string_view key, uint64_t& out);
base::Error Get(const boost::json::object& object, std::string_view key, int64_t& out);
base::Error Get(const boost::json::object& object, std::string_view key, std::vector<int64_t>& out);

// Calls `decode` with the object under `key` when there is one.
base::Error GetObject(const boost::json::object& object, std::string_view key,
                      const std::function<base::Error(const boost::json::object&)>& decode);
// Calls `decode` with each element of the array under `key`; every element must be an object.
base::Error GetArray(const boost::json::object& object, std::string_view key,
                     const std::function<base::Error(const boost::json::object&)>& decode);

}  // namespace zeduve::tools::remote::json
