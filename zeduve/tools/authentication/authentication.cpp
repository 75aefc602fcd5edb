#include "zeduve/tools/authentication/authentication.h"

#include <utility>

namespace zeduve::tools::authentication {

const AuthenticationInfo* AuthenticationInfoFromContext(const base::Context& ctx) {
  return ctx.Value(kAuthenticationInfoKey);
}

base::Context ContextWithAuthenticationInfo(const base::Context& ctx, AuthenticationInfo info) {
  return base::WithValue(ctx, kAuthenticationInfoKey, std::move(info));
}

}  // namespace zeduve::tools::authentication
