#include "ydb/jwt.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/base64.h"
#include "base/testing/matchers.h"
#include "ydb/testing/test_pki.h"

namespace ydb {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

TEST(Jwt, SignsPs256ThatVerifiesWithThePublicKey) {
  auto pair = ydb::testing::GenerateRsaKey();
  auto key = ServiceAccountKey::Parse(ydb::testing::KeyFileJson("key-1", "sa-1", pair));
  ASSERT_THAT(key, IsOk());
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto jwt = SignJwt(*key, "http://127.0.0.1/iam/v1/tokens", now, std::chrono::minutes(10));
  ASSERT_THAT(jwt, IsOk());
  EXPECT_FALSE(ydb::testing::VerifyPs256(*jwt, pair.public_pem));
  // Another key's public part must not verify it.
  EXPECT_TRUE(ydb::testing::VerifyPs256(*jwt, ydb::testing::GenerateRsaKey().public_pem));

  auto first = jwt->find('.');
  auto second = jwt->find('.', first + 1);
  auto header = boost::json::parse(base::Base64Decode(jwt->substr(0, first)).value());
  auto claims =
      boost::json::parse(base::Base64Decode(jwt->substr(first + 1, second - first - 1)).value());
  EXPECT_EQ(header, boost::json::parse(R"({"typ":"JWT","alg":"PS256","kid":"key-1"})"));
  EXPECT_EQ(claims.at("iss"), "sa-1");
  EXPECT_EQ(claims.at("aud"), "http://127.0.0.1/iam/v1/tokens");
  EXPECT_EQ(claims.at("iat").as_int64(), 1'800'000'000);
  EXPECT_EQ(claims.at("exp").as_int64(), 1'800'000'600);
  EXPECT_EQ(JwtExpiry(*jwt), now + std::chrono::minutes(10));
}

TEST(Jwt, KeyFileProblemsAreNamed) {
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"not json", "key file is not a JSON object"},
      {R"({"service_account_id":"sa","private_key":"x"})", "key file has no \"id\""},
      {R"({"id":"k","private_key":"x"})", "key file has no \"service_account_id\""},
      {R"({"id":"k","service_account_id":"sa"})", "key file has no \"private_key\""},
      {R"({"id":"k","service_account_id":"sa","private_key":"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"})",
       "private_key is not a PEM RSA private key"},
  };
  for (const auto& c : cases) {
    auto key = ServiceAccountKey::Parse(c.json);
    ASSERT_FALSE(key) << c.json;
    EXPECT_THAT(key, ErrorText(c.message));
  }
}

TEST(Jwt, ExpiryAndTimes) {
  EXPECT_FALSE(JwtExpiry("opaque-token"));
  using std::chrono::seconds;
  auto t = ParseRfc3339("2026-12-15T04:00:00.5Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(),
            1797307200500);
  EXPECT_EQ(*ParseRfc3339("2026-12-15T07:00:00+03:00"), *ParseRfc3339("2026-12-15T04:00:00Z"));
  EXPECT_FALSE(ParseRfc3339("yesterday"));
}

}  // namespace
}  // namespace ydb
