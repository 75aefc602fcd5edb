// Percent-decoding (RFC 3986) of URL parts and header values, over Boost.URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// What a '+' stands for: itself (URL paths, header values) or a space (query strings and form
// bodies, application/x-www-form-urlencoded).
enum class Plus { kItself, kSpace };

// The decoded text; nothing when a '%' does not start an escape of two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text, Plus plus = Plus::kItself);

// The decoded text, where a '%' that starts no escape stands for itself: for texts that peers
// write by hand and that are read leniently, as browsers and tracing libraries read them.
std::string PercentDecodeLenient(std::string_view text, Plus plus = Plus::kItself);

}  // namespace base
