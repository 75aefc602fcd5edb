/*
 * Stores the requesting user in a context under one typed key and reads it back, as a pointer, a
 * copy or base64 JSON. Every reader goes through `AuthenticationInfoFromContext`.
 */
#include "zeduve/tools/authentication/authentication.h"

#include <utility>

#include "base/base64.h"
#include "zeduve/tools/types/json.h"

namespace zeduve::tools::authentication {

const AuthenticationInfo* AuthenticationInfoFromContext(const base::Context& ctx) {
  return ctx.Value(kAuthenticationInfoKey);
}

// Returns a new context carrying the user; callers must pass that one on.
base::Context ContextWithAuthenticationInfo(const base::Context& ctx, AuthenticationInfo info) {
  return base::WithValue(ctx, kAuthenticationInfoKey, std::move(info));
}

std::string AuthenticationInfo::ToBase64() const {
  types::json::Writer w;
  w.BeginObject();
  w.Key("id");
  w.Uint(Id);
  w.Key("username");
  w.String(Username);
  w.Key("shared");
  w.Bool(Shared);
  w.EndObject();
  return base::Base64Encode(w.str());
}

// Despite its name, a missing user gives nullopt. The copy may outlive `ctx`, unlike the pointer.
std::optional<AuthenticationInfo> MustGetAuthenticatedInfo(const base::Context& ctx) {
  if (const AuthenticationInfo* info = AuthenticationInfoFromContext(ctx)) return *info;
  return std::nullopt;
}

std::string MustGetAuthenticatedInfoAsBase64(const base::Context& ctx) {
  const AuthenticationInfo* info = AuthenticationInfoFromContext(ctx);
  return info ? info->ToBase64() : std::string();
}

}  // namespace zeduve::tools::authentication
