// The platform user on whose behalf a request runs, as request contexts carry it.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"

namespace zeduve::tools::authentication {

struct AuthenticationInfo {
  uint64_t Id = 0;       // JSON "id"
  std::string Username;  // JSON "username"
  bool Shared = false;   // JSON "shared"
};

// The context key under which a request's user is kept.
inline const base::ContextKey<AuthenticationInfo> kAuthenticationInfoKey("authenticationInfo");

// The user carried by `ctx`, or nullptr. The pointer lives as long as `ctx`.
const AuthenticationInfo* AuthenticationInfoFromContext(const base::Context& ctx);
base::Context ContextWithAuthenticationInfo(const base::Context& ctx, AuthenticationInfo info);

}  // namespace zeduve::tools::authentication
