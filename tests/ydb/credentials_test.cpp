// The client's logins against ydb-lite: static credentials and their renewal, access tokens,
// service-account key files exchanged over TLS, and endpoints that fail.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <thread>

#include "base/testing/matchers.h"
#include "ydb/query.h"
#include "ydb/table.h"
#include "ydb/testing/fake_iam.h"
#include "ydb/testing/lite_fixture.h"
#include "ydb/testing/test_pki.h"

namespace ydb {
namespace {

using base::testing::ErrorContains;
using base::testing::ErrorText;
using base::testing::IsOk;
using testing::LiteTest;
using testing::openDriver;
using testing::queryText;
using testing::startLite;
using testing::statusOf;
using testing::testContext;

TEST_F(LiteTest, StaticCredentialsRightAndWrongPassword) {
  auto rows = queryText(*driver_, "SELECT 1 AS one");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(*rows, (std::vector<std::vector<std::string>>{{"1"}}));

  // The login happens with the first call, which fails with a status the caller can test.
  auto wrong =
      Driver::Open(testContext(), lite_->address(), {WithStaticCredentials("root", "wrong")});
  ASSERT_THAT(wrong, IsOk());
  auto denied = queryText(**wrong, "SELECT 1");
  ASSERT_FALSE(denied);
  EXPECT_EQ(statusOf(denied.error()), static_cast<int32_t>(Status::kUnauthorized))
      << denied.error();

  // A token the server does not know: the call fails with a status the caller can test.
  auto bad_token = Driver::Open(testContext(), lite_->address(), {WithAccessToken("forged")});
  ASSERT_THAT(bad_token, IsOk());
  auto refused = queryText(**bad_token, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(statusOf(refused.error()), static_cast<int32_t>(Status::kUnauthorized))
      << refused.error();
}

TEST_F(LiteTest, WrongDatabaseAndUnreachableEndpointFail) {
  auto other = Driver::Open(testContext(), lite_->address("/elsewhere"),
                            {WithStaticCredentials("root", "secret")});
  ASSERT_THAT(other, IsOk());
  auto rows = queryText(**other, "SELECT 1");
  EXPECT_FALSE(rows);

  // A refused connection and a name that does not resolve fail the dial at once, long before its
  // timeout, with a transport error that says why.
  const std::pair<std::string, std::string> refused[] = {
      {"grpc://127.0.0.1:1/?database=%2Flocal", "Connection refused"},
      {"grpc://no-such-host.invalid:2136/?database=%2Flocal", "no-such-host.invalid"},
  };
  for (const auto& [address, why] : refused) {
    const auto started = std::chrono::steady_clock::now();
    auto none = Driver::Open(testContext(), address, {});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << address;
    ASSERT_FALSE(none) << address;
    const auto* transport = base::As<TransportError>(none.error());
    ASSERT_NE(transport, nullptr) << none.error();
    EXPECT_EQ(transport->code, 14);
    EXPECT_NE(transport->message.find(why), std::string::npos) << transport->message;
  }

  // An endpoint that takes the connection and never answers: the dial timeout, or the caller's
  // context, ends the wait.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string silent_address =
      fmt::format("grpc://127.0.0.1:{}/?database=%2Flocal", silent.local_endpoint().port());
  auto timed_out = Driver::Open(testContext(), silent_address,
                                {WithDialTimeout(std::chrono::milliseconds(300))});
  ASSERT_FALSE(timed_out);
  ASSERT_NE(base::As<TransportError>(timed_out.error()), nullptr) << timed_out.error();
  EXPECT_EQ(base::As<TransportError>(timed_out.error())->code, 14);
  auto [ctx, cancel] = base::WithTimeout(testContext(), std::chrono::milliseconds(200));
  auto ended = Driver::Open(ctx, silent_address, {});
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::DeadlineExceeded())) << ended.error();
}

TEST(StaticCredentials, TokenIsRenewedBeforeTheServerExpiresIt) {
  auto lite = startLite({"--user", "root:secret", "--token-ttl", "2"});
  ASSERT_NE(lite, nullptr);
  auto driver = openDriver(*lite);
  ASSERT_NE(driver, nullptr);
  ASSERT_TRUE(queryText(*driver, "SELECT 1"));
  // Three token lifetimes later every call still carries a valid token.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto rows = queryText(*driver, "SELECT 1");
    ASSERT_THAT(rows, IsOk()) << "after " << i + 1 << "s";
  }
}

TEST(KeyFile, TokenFromIamOverTlsWithTestCa) {
  tests::testing::TempDir dir;
  auto ca = ydb::testing::MakeTestCa();
  auto key = ydb::testing::GenerateRsaKey();
  ydb::testing::FakeIam iam("key-1", "sa-1", key.public_pem, "iam-token-for-sa-1");
  auto cert = dir.Write("server.pem", ca.server_cert_pem);
  auto server_key = dir.Write("server.key", ca.server_key_pem);
  auto key_file = dir.Write("sa-key.json", ydb::testing::KeyFileJson("key-1", "sa-1", key));
  auto lite =
      startLite({"--token", "iam-token-for-sa-1", "--tls-cert", cert, "--tls-key", server_key});
  ASSERT_NE(lite, nullptr);
  const std::string address = lite->address("/local", true);

  auto driver = Driver::Open(
      testContext(), address,
      {WithRetriesDisabled(), WithSingleConnection(),
       WithServiceAccountKeyFile(key_file, iam.url()), WithCertificatesFromPem(ca.ca_pem)});
  ASSERT_THAT(driver, IsOk());
  auto rows = queryText(**driver, "SELECT 1");
  ASSERT_THAT(rows, IsOk());
  EXPECT_EQ(iam.issued(), 1);
  EXPECT_EQ(iam.refused(), 0);
  // The token is cached: more calls make no new exchange.
  ASSERT_TRUE(queryText(**driver, "SELECT 2"));
  EXPECT_EQ(iam.issued(), 1);
  EXPECT_FALSE((*driver)->Close(testContext()));

  // Without the test CA the server is not trusted.
  auto untrusted = Driver::Open(testContext(), address,
                                {WithServiceAccountKeyFile(key_file, iam.url()),
                                 WithDialTimeout(std::chrono::milliseconds(500))});
  EXPECT_FALSE(untrusted);

  // A key the IAM does not know is refused there, at the first call.
  auto other_key = dir.Write(
      "other.json", ydb::testing::KeyFileJson("key-1", "sa-1", ydb::testing::GenerateRsaKey()));
  auto other = Driver::Open(
      testContext(), address,
      {WithServiceAccountKeyFile(other_key, iam.url()), WithCertificatesFromPem(ca.ca_pem)});
  ASSERT_THAT(other, IsOk());
  auto refused = queryText(**other, "SELECT 1");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused, ErrorContains("HTTP status 401"));
}

TEST_F(LiteTest, KeyFileExchangeThatNeverAnswersEndsWithTheCallsContext) {
  // The IAM endpoint takes the connection and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tests::testing::TempDir dir;
  auto key_file = dir.Write(
      "sa-key.json", ydb::testing::KeyFileJson("key-1", "sa-1", ydb::testing::GenerateRsaKey()));
  auto driver = Driver::Open(
      testContext(), lite_->address(),
      {WithRetriesDisabled(), WithSingleConnection(),
       WithServiceAccountKeyFile(key_file, fmt::format("http://127.0.0.1:{}/iam/v1/tokens",
                                                       silent.local_endpoint().port()))});
  ASSERT_THAT(driver, IsOk());

  // Both kinds of session; a query session's creation runs to its end once sent, but the wait
  // for its token still ends with the caller.
  const auto error_of = [](const auto& result) { return result ? base::Error() : result.error(); };
  const std::pair<const char*, std::function<base::Error(const base::Context&)>> sessions[] = {
      {"table",
       [&](const base::Context& ctx) { return error_of((*driver)->Table().CreateSession(ctx)); }},
      {"query",
       [&](const base::Context& ctx) { return error_of((*driver)->Query().CreateSession(ctx)); }},
  };
  for (const auto& [kind, create] : sessions) {
    // The call's deadline passes while the exchange waits for its answer.
    auto [timed, release_timer] = base::WithTimeout(testContext(), std::chrono::milliseconds(200));
    const base::Error expired = create(timed);
    release_timer();
    EXPECT_TRUE(base::Is(expired, base::DeadlineExceeded())) << kind << ": " << expired;

    // Another thread cancels the call while the exchange waits.
    auto [cancelable, cancel] = base::WithCancel(testContext());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      cancel();
    });
    const base::Error canceled = create(cancelable);
    canceller.join();
    EXPECT_TRUE(base::Is(canceled, base::Canceled())) << kind << ": " << canceled;
  }
  EXPECT_FALSE((*driver)->Close(testContext()));
}

TEST(KeyFile, BadKeyOrMissingEndpointFailsClearly) {
  tests::testing::TempDir dir;
  auto key = ydb::testing::GenerateRsaKey();
  auto good = dir.Write("good.json", ydb::testing::KeyFileJson("key-1", "sa-1", key));
  auto broken = dir.Write(
      "broken.json",
      R"({"id":"key-1","service_account_id":"sa-1","private_key":"-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n"})");
  struct Case {
    std::string file;
    std::string endpoint;
    std::string message;
  };
  std::vector<Case> cases = {
      {broken, "http://127.0.0.1:9/iam/v1/tokens",
       "ydb: service-account key file " + broken + ": private_key is not a PEM RSA private key"},
      {dir.path() + "/missing.json", "http://127.0.0.1:9/iam/v1/tokens",
       "ydb: service-account key file " + dir.path() + "/missing.json: cannot be read"},
      {good, "",
       "ydb: service-account key file " + good +
           ": no IAM token endpoint is configured (set ydb.iam_endpoint)"},
  };
  cases.push_back({good, "http://iam.example/iam/v1/tokens",
                   "ydb: IAM token endpoint \"http://iam.example/iam/v1/tokens\" "
                   "(ydb.iam_endpoint) must be an https URL"});
  for (const auto& c : cases) {
    // Nothing listens there: the key is checked before any connection is made.
    auto driver = Driver::Open(testContext(), "grpcs://127.0.0.1:1/?database=%2Flocal",
                               {WithServiceAccountKeyFile(c.file, c.endpoint)});
    ASSERT_FALSE(driver);
    EXPECT_THAT(driver, ErrorText(c.message));
  }
}

}  // namespace
}  // namespace ydb
