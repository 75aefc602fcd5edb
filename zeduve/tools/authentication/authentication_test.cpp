/*
 * Checks the base64 text of the user held in a context: JSON members come in the order id,
 * username, shared, and a context without a user gives the empty text.
 */
#include "zeduve/tools/authentication/authentication.h"

#include <gtest/gtest.h>

namespace zeduve::tools::authentication {
namespace {

TEST(AuthenticationTest, Base64OfTheStoredUser) {
  const base::Context background = base::Context::Background();
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(background), "");
  EXPECT_FALSE(MustGetAuthenticatedInfo(background).has_value());

  // {"id":0,"username":"","shared":false}
  const base::Context zero = ContextWithAuthenticationInfo(background, AuthenticationInfo{});
  // A stored user with default fields still counts as present, so its JSON is encoded.
  EXPECT_EQ(MustGetAuthenticatedInfoAsBase64(zero),
            "eyJpZCI6MCwidXNlcm5hbWUiOiIiLCJzaGFyZWQiOmZhbHNlfQ==");

  // {"id":18446744073709551615,"username":"ann \"b\"","shared":true}
  const base::Context user = ContextWithAuthenticationInfo(
      background, AuthenticationInfo{.Id = UINT64_MAX, .Username = "ann \"b\"", .Shared = true});
  EXPECT_EQ(MustGetAuthenticatedInfo(user)->Username, "ann \"b\"");
  // The largest 64-bit id must survive digit for digit, and quotes in the name must be escaped.
  EXPECT_EQ(
      MustGetAuthenticatedInfoAsBase64(user),
      "eyJpZCI6MTg0NDY3NDQwNzM3MDk1NTE2MTUsInVzZXJuYW1lIjoiYW5uIFwiYlwiIiwic2hhcmVkIjp0cnVlfQ==");
}

}  // namespace
}  // namespace zeduve::tools::authentication
