// Building the URLs of the platform's services from their configured or discovered base
// addresses.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zeduve::tools::remote {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Whether `address` is an absolute http or https URL with a host. The error names the address.
base::Error ValidateBaseURL(std::string_view address);

// `base` with its path replaced by `path`: scheme, host, port and query stay, the fragment goes.
// The path gets a leading "/" and is percent-encoded as a path, so a "/" inside stays a separator.
base::Result<std::string> WithPath(std::string_view base, std::string_view path);

// `url` with `params` added to its own query parameters, the whole query written with the keys in
// sorted order (values of one key in their order) and form encoding ("a b" as "a+b").
base::Result<std::string> WithQuery(std::string_view url, const QueryParams& params);

// Joins `elem` to `base` as a further path segment and cleans the result: duplicate slashes and
// "." and ".." segments are removed.
std::string JoinPath(std::string_view base, std::string_view elem);

// The decoded path of `url` (no query); empty when it does not parse.
std::string URLPath(std::string_view url);
// "scheme://host:port" of `url` in lower case, with the scheme's default port when none is given;
// empty when it does not parse.
std::string URLOrigin(std::string_view url);
// "host:port" as written in `url`; empty when it does not parse.
std::string URLHost(std::string_view url);

}  // namespace zeduve::tools::remote
