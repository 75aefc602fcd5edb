// The platform user on whose behalf a request runs, as request contexts carry it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"

namespace zeduve::tools::authentication {

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct AuthenticationInfo {
  uint64_t Id = 0;       // JSON "id"
  std::string Username;  // JSON "username"
  bool Shared = false;   // JSON "shared"

  // The record as JSON ({"id":..,"username":..,"shared":..}) in standard base64.
  std::string ToBase64() const;
};
// NOLINTEND(readability-identifier-naming)

// The context key under which a request's user is kept.
inline const base::ContextKey<AuthenticationInfo> kAuthenticationInfoKey("authenticationInfo");

// The user carried by `ctx`, or nullptr. The pointer lives as long as `ctx`.
const AuthenticationInfo* AuthenticationInfoFromContext(const base::Context& ctx);
base::Context ContextWithAuthenticationInfo(const base::Context& ctx, AuthenticationInfo info);

// The user stored in `ctx` under "authenticationInfo", or none. The typed key rules out a value of
// another type under that key.
std::optional<AuthenticationInfo> MustGetAuthenticatedInfo(const base::Context& ctx);
// `ToBase64` of that user, or "" when the context holds none.
std::string MustGetAuthenticatedInfoAsBase64(const base::Context& ctx);

}  // namespace zeduve::tools::authentication
