// base64 (RFC 4648): the standard alphabet with "=" padding, as JSON carries bytes, and the
// URL-safe alphabet without padding, as JWTs carry their parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class Base64Alphabet {
  kStandard,  // "+/", padded with "="
  kUrl,       // "-_", unpadded
};

std::string Base64Encode(std::string_view data,
                         Base64Alphabet alphabet = Base64Alphabet::kStandard);

// Decodes text in either alphabet, padded or not; nothing when it holds any other character or
// ends in the middle of a byte.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace base
