// Errors of the YDB client and how the retrying executors classify them.
//
// A failed gRPC call becomes a TransportError carrying the gRPC status code; a call that reached
// the server and failed there becomes an OperationError carrying the YDB status code and the
// issue messages. Both are typed payloads of base::Error, so callers find them anywhere in a
// chain of wrapped errors with base::As<ydb::TransportError>(err). A call ended by its context
// yields the context's own error (base::Canceled() or base::DeadlineExceeded()).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ydb {

// YDB status codes (a subset is named; any other value may appear).
enum class Status : int32_t {
  kUnspecified = 0,
  kSuccess = 400000,
  kBadRequest = 400010,
  kUnauthorized = 400020,
  kInternalError = 400030,
  kAborted = 400040,
  kUnavailable = 400050,
  kOverloaded = 400060,
  kSchemeError = 400070,
  kGenericError = 400080,
  kTimeout = 400090,
  kBadSession = 400100,
  kPreconditionFailed = 400120,
  kAlreadyExists = 400130,
  kNotFound = 400140,
  kSessionExpired = 400150,
  kCancelled = 400160,
  kUndetermined = 400170,
  kUnsupported = 400180,
  kSessionBusy = 400190,
  kExternalError = 400200,
};

// "UNAVAILABLE" for 400050; the number as text for unknown codes.
std::string StatusName(int32_t status);
// "UNAVAILABLE" for gRPC code 14.
std::string GrpcCodeName(int code);

struct Issue {
  std::string message;
  uint32_t code = 0;
  uint32_t severity = 0;
};

// A gRPC-level failure: the call did not complete at the server.
struct TransportError {
  int code = 0;  // gRPC status code (14 is UNAVAILABLE)
  std::string message;

  std::string Text() const;
};

// A failure the server reported for the operation.
struct OperationError {
  int32_t status = 0;  // YDB status code (400020 is UNAUTHORIZED)
  std::vector<Issue> issues;

  bool Is(Status s) const { return status == static_cast<int32_t>(s); }
  std::string Text() const;
};

// How a failure may be retried, as the YDB SDKs decide it.
enum class RetryMode {
  kNever,           // not a YDB failure, or one a repeat cannot fix
  kIdempotentOnly,  // the first attempt may have taken effect
  kAlways,
};
enum class Backoff { kInstant, kFast, kSlow };

struct RetryDecision {
  RetryMode mode = RetryMode::kNever;
  Backoff backoff = Backoff::kInstant;
  bool new_session = false;  // the session must be dropped and a new one used

  bool Retryable(bool idempotent) const {
    return mode == RetryMode::kAlways || (mode == RetryMode::kIdempotentOnly && idempotent);
  }
};

// Classifies the first TransportError or OperationError found in the chain.
RetryDecision Classify(const base::Error& err);

struct RetryOptions {
  bool idempotent = false;
  std::chrono::milliseconds fast_slot{5};
  std::chrono::milliseconds slow_slot{1000};
  int max_attempts = 0;  // 0: until success, a final failure or the context's end
  // Asked before each repeat; false ends the loop with the failure. An operation that has already
  // handed out part of its result must not start over, or it would hand that part out again.
  std::function<bool()> may_repeat;
};

// The delay before attempt `attempt` (counted from 0 since the failure kind last changed):
// a random duration in [0, slot × 2^min(attempt, 6)].
std::chrono::milliseconds BackoffDelay(Backoff backoff, int attempt, const RetryOptions& options);

}  // namespace ydb
