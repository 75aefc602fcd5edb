#include "ydb/errors.h"

#include <gtest/gtest.h>

#include "protos/ydb_status_codes.pb.h"
#include "ydb/driver.h"

namespace ydb {
namespace {

base::Error op(Status s, const std::string& issue = "") {
  OperationError e{static_cast<int32_t>(s), {}};
  if (!issue.empty()) e.issues.push_back({issue});
  return base::Error::Typed(std::move(e));
}

base::Error transport(int code, std::string message = "x") {
  return base::Error::Typed(TransportError{code, std::move(message)});
}

TEST(Classify, FollowsSdkRules) {
  struct Case {
    base::Error err;
    bool idempotent_retry;
    bool plain_retry;
    bool new_session;
    Backoff backoff;
  } cases[] = {
      {op(Status::kUnavailable), true, true, false, Backoff::kFast},
      {op(Status::kOverloaded), true, true, false, Backoff::kSlow},
      {op(Status::kAborted), true, true, false, Backoff::kFast},
      {op(Status::kBadSession), true, true, true, Backoff::kInstant},
      {op(Status::kSessionBusy), true, true, true, Backoff::kFast},
      {op(Status::kSessionExpired), true, false, true, Backoff::kInstant},
      {op(Status::kUndetermined), true, false, false, Backoff::kFast},
      {op(Status::kTimeout), true, false, false, Backoff::kInstant},
      {op(Status::kSchemeError), false, false, false, Backoff::kInstant},
      {op(Status::kUnauthorized), false, false, false, Backoff::kInstant},
      {op(Status::kGenericError), false, false, false, Backoff::kInstant},
      {op(Status::kGenericError,
          "Request exceeded a limit on the number of schema operations, try again later"),
       true, true, false, Backoff::kSlow},
      {transport(14), true, false, true, Backoff::kFast},
      {transport(8), true, true, false, Backoff::kSlow},
      {transport(8, "Received message larger than max"), false, false, false, Backoff::kInstant},
      {transport(16), false, false, true, Backoff::kInstant},
      {base::Errorf("plain"), false, false, false, Backoff::kInstant},
      {base::Canceled(), false, false, false, Backoff::kInstant},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Text());
    // Wrapping must not hide the typed failure.
    auto wrapped = base::Wrap(base::Wrap(c.err, "inner"), "outer");
    auto d = Classify(wrapped);
    EXPECT_EQ(d.Retryable(true), c.idempotent_retry);
    EXPECT_EQ(d.Retryable(false), c.plain_retry);
    if (c.idempotent_retry) {
      EXPECT_EQ(d.new_session, c.new_session);
      EXPECT_EQ(d.backoff, c.backoff);
    }
  }
}

TEST(ErrorsInChain, CarryCodesAndText) {
  auto err = base::Wrap(op(Status::kNotFound, "table missing"), "describe");
  auto found = base::As<OperationError>(err);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(found->Is(Status::kNotFound));
  EXPECT_EQ(err.Text(),
            "describe: ydb: operation failed: NOT_FOUND (status 400140): table missing");
  auto t = base::Wrap(transport(14, "connection refused"), "query");
  ASSERT_NE(base::As<TransportError>(t), nullptr);
  EXPECT_EQ(base::As<TransportError>(t)->code, 14);
  EXPECT_EQ(t.Text(), "query: ydb: transport error: UNAVAILABLE (code 14): connection refused");
}

// The statuses named here are the wire API's: same numbers, and the names it gives them.
TEST(Status, NamedStatusesAreTheWireApis) {
  const std::pair<Status, std::string> named[] = {
      {Status::kSuccess, "SUCCESS"},
      {Status::kBadRequest, "BAD_REQUEST"},
      {Status::kUnauthorized, "UNAUTHORIZED"},
      {Status::kInternalError, "INTERNAL_ERROR"},
      {Status::kAborted, "ABORTED"},
      {Status::kUnavailable, "UNAVAILABLE"},
      {Status::kOverloaded, "OVERLOADED"},
      {Status::kSchemeError, "SCHEME_ERROR"},
      {Status::kGenericError, "GENERIC_ERROR"},
      {Status::kTimeout, "TIMEOUT"},
      {Status::kBadSession, "BAD_SESSION"},
      {Status::kPreconditionFailed, "PRECONDITION_FAILED"},
      {Status::kAlreadyExists, "ALREADY_EXISTS"},
      {Status::kNotFound, "NOT_FOUND"},
      {Status::kSessionExpired, "SESSION_EXPIRED"},
      {Status::kCancelled, "CANCELLED"},
      {Status::kUndetermined, "UNDETERMINED"},
      {Status::kUnsupported, "UNSUPPORTED"},
      {Status::kSessionBusy, "SESSION_BUSY"},
      {Status::kExternalError, "EXTERNAL_ERROR"},
  };
  for (const auto& [status, name] : named) {
    Ydb::StatusIds::StatusCode wire;
    ASSERT_TRUE(Ydb::StatusIds::StatusCode_Parse(name, &wire)) << name;
    EXPECT_EQ(static_cast<int32_t>(status), wire) << name;
    EXPECT_EQ(StatusName(static_cast<int32_t>(status)), name);
  }
  EXPECT_EQ(StatusName(123), "123");
}

TEST(Backoff, StaysWithinCeiling) {
  RetryOptions options;
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_EQ(BackoffDelay(Backoff::kInstant, attempt, options).count(), 0);
    EXPECT_LE(BackoffDelay(Backoff::kFast, attempt, options).count(),
              5 * (1 << std::min(attempt, 6)));
    EXPECT_LE(BackoffDelay(Backoff::kSlow, attempt, options).count(),
              1000 * (1 << std::min(attempt, 6)));
  }
}

TEST(ParseAddress, ReadsSchemeHostAndEscapedDatabase) {
  struct Case {
    std::string address;
    bool ok;
    bool secure;
    std::string host_port;
    std::string database;
  } cases[] = {
      {"grpc://127.0.0.1:2136/?database=%2Flocal", true, false, "127.0.0.1:2136", "/local"},
      {"grpcs://ydb.example:2135/?database=%2Fru-central1%2Fb1g%2Fetn", true, true,
       "ydb.example:2135", "/ru-central1/b1g/etn"},
      {"grpc://h:1/?database=%2Fmy+db", true, false, "h:1", "/my db"},
      {"grpc://h:1/local", true, false, "h:1", "/local"},
      {"grpc://h:1/%2Flocal", true, false, "h:1", "/local"},
      {"grpcs://h:1/%2Fru-central1%2Fb1g%2Fetn", true, true, "h:1", "/ru-central1/b1g/etn"},
      {"grpc://h:1/%2Fmy+db", true, false, "h:1", "/my db"},
      {"http://h:1/?database=%2Flocal", false, false, "", ""},
      {"grpc://h:1/", false, false, "", ""},
      {"grpc:///?database=%2Fx", false, false, "", ""},
      {"grpc://h:1/?database=%zz", false, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto a = ParseAddress(c.address);
    ASSERT_EQ(static_cast<bool>(a), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->secure, c.secure);
    EXPECT_EQ(a->host_port, c.host_port);
    EXPECT_EQ(a->database, c.database);
  }
}

}  // namespace
}  // namespace ydb
