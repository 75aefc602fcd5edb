// Static users and tokens of ydb-lite.
//
// Login checks a user's password and issues a JWT-shaped token (HS256 over a secret drawn at
// start) whose payload carries "sub", "iat", "exp" and "aud", so that SDKs can read its expiry.
// Calls then present the token; extra tokens from the configuration are accepted as they are
// (for tests of services that issue tokens elsewhere). Authentication is on when at least one
// user or token is configured.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tools::ydb_lite {

class TokenAuthority {
 public:
  TokenAuthority(std::map<std::string, std::string> users, std::vector<std::string> extra_tokens,
                 std::chrono::seconds lifetime, std::string audience);

  bool enabled() const { return !users_.empty() || !extra_tokens_.empty(); }

  // A fresh token for `user`, or nothing when the user is unknown or the password wrong. With
  // authentication off every login succeeds.
  std::optional<std::string> Login(const std::string& user, const std::string& password) const;

  // The user a token stands for; nothing with `reason` set when it is invalid or expired.
  std::optional<std::string> Verify(const std::string& token, std::string* reason) const;

 private:
  std::string sign(const std::string& data) const;

  std::map<std::string, std::string> users_;
  std::vector<std::string> extra_tokens_;
  std::chrono::seconds lifetime_;
  std::string audience_;
  std::string secret_;
};

}  // namespace tools::ydb_lite
