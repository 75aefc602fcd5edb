#include "ydb/errors.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "protos/ydb_status_codes.pb.h"

namespace ydb {

std::string StatusName(int32_t status) {
  if (!Ydb::StatusIds::StatusCode_IsValid(status)) return std::to_string(status);
  return Ydb::StatusIds::StatusCode_Name(static_cast<Ydb::StatusIds::StatusCode>(status));
}

std::string GrpcCodeName(int code) {
  static const char* const kNames[] = {"OK",
                                       "CANCELLED",
                                       "UNKNOWN",
                                       "INVALID_ARGUMENT",
                                       "DEADLINE_EXCEEDED",
                                       "NOT_FOUND",
                                       "ALREADY_EXISTS",
                                       "PERMISSION_DENIED",
                                       "RESOURCE_EXHAUSTED",
                                       "FAILED_PRECONDITION",
                                       "ABORTED",
                                       "OUT_OF_RANGE",
                                       "UNIMPLEMENTED",
                                       "INTERNAL",
                                       "UNAVAILABLE",
                                       "DATA_LOSS",
                                       "UNAUTHENTICATED"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return std::to_string(code);
}

std::string TransportError::Text() const {
  return fmt::format("ydb: transport error: {} (code {}): {}", GrpcCodeName(code), code, message);
}

std::string OperationError::Text() const {
  std::string out =
      fmt::format("ydb: operation failed: {} (status {})", StatusName(status), status);
  for (size_t i = 0; i < issues.size(); ++i) {
    out += i == 0 ? ": " : "; ";
    out += issues[i].message;
  }
  return out;
}

namespace {

RetryDecision classifyOperation(const OperationError& op) {
  switch (static_cast<Status>(op.status)) {
    case Status::kAborted:
      return {RetryMode::kAlways, Backoff::kFast, false};
    case Status::kUnavailable:
      return {RetryMode::kAlways, Backoff::kFast, false};
    case Status::kOverloaded:
      return {RetryMode::kAlways, Backoff::kSlow, false};
    case Status::kBadSession:
      return {RetryMode::kAlways, Backoff::kInstant, true};
    case Status::kSessionBusy:
      return {RetryMode::kAlways, Backoff::kFast, true};
    case Status::kSessionExpired:
      return {RetryMode::kIdempotentOnly, Backoff::kInstant, true};
    case Status::kTimeout:
      return {RetryMode::kIdempotentOnly, Backoff::kInstant, false};
    case Status::kUndetermined:
      return {RetryMode::kIdempotentOnly, Backoff::kFast, false};
    case Status::kGenericError:
      // The one generic error that says "later": too many schema operations at once.
      for (const auto& issue : op.issues) {
        if (issue.message.find("Request exceeded a limit on the number of schema operations") !=
            std::string::npos) {
          return {RetryMode::kAlways, Backoff::kSlow, false};
        }
      }
      return {};
    default:
      return {};
  }
}

RetryDecision classifyTransport(const TransportError& t) {
  switch (t.code) {
    case 1:  // CANCELLED
    case 4:  // DEADLINE_EXCEEDED
      return {RetryMode::kIdempotentOnly, Backoff::kFast, true};
    case 8:  // RESOURCE_EXHAUSTED
      if (t.message.find("larger than max") != std::string::npos) return {};
      return {RetryMode::kAlways, Backoff::kSlow, false};
    case 10:  // ABORTED
      return {RetryMode::kAlways, Backoff::kInstant, true};
    case 13:  // INTERNAL
    case 14:  // UNAVAILABLE
      return {RetryMode::kIdempotentOnly, Backoff::kFast, true};
    default:
      return {RetryMode::kNever, Backoff::kInstant, true};
  }
}

}  // namespace

RetryDecision Classify(const base::Error& err) {
  // The innermost typed failure decides; callers wrap but never re-type them.
  if (auto op = base::As<OperationError>(err)) return classifyOperation(*op);
  if (auto t = base::As<TransportError>(err)) return classifyTransport(*t);
  return {};
}

std::chrono::milliseconds BackoffDelay(Backoff backoff, int attempt, const RetryOptions& options) {
  if (backoff == Backoff::kInstant) return std::chrono::milliseconds(0);
  auto slot = backoff == Backoff::kFast ? options.fast_slot : options.slow_slot;
  auto ceiling = slot * (int64_t{1} << std::min(attempt, 6));
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pick(0, ceiling.count());
  return std::chrono::milliseconds(pick(random));
}

}  // namespace ydb
