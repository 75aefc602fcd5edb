// Service-account keys and the PS256 JWTs signed with them, which the cloud's IAM exchanges for
// access tokens.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ydb {

// The JSON key file of a service account.
struct ServiceAccountKey {
  std::string id;                  // key id, the JWT's "kid"
  std::string service_account_id;  // the JWT's "iss"
  std::string private_key;         // PEM (PKCS#1 or PKCS#8 RSA)

  // Parses the key file's text; fails naming what is missing or wrong (the private key must be a
  // readable RSA key). Never echoes the key itself.
  static base::Result<ServiceAccountKey> Parse(std::string_view json);
  static base::Result<ServiceAccountKey> ReadFile(const std::string& path);
};

// A JWT with header {"typ":"JWT","alg":"PS256","kid":<id>} and claims iss, aud, iat, exp,
// signed with RSASSA-PSS over SHA-256 with a 32-byte salt.
base::Result<std::string> SignJwt(const ServiceAccountKey& key, const std::string& audience,
                                  std::chrono::system_clock::time_point now,
                                  std::chrono::seconds lifetime);

// The "exp" claim of a JWT-shaped token, read without verifying it; nothing when the token is
// not a JWT or has no numeric "exp".
std::optional<std::chrono::system_clock::time_point> JwtExpiry(std::string_view token);

// Parses an RFC 3339 time ("2026-12-15T04:00:00.5Z", "...+03:00").
base::Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view text);

}  // namespace ydb
