// YDB status codes (Ydb.StatusIds.StatusCode) that ydb-lite answers with.
#pragma once

namespace tools::ydb_lite::status {

// Names the status numbers as plain ints, usable without the generated protobuf enum. CallCheck
// starts from the same number as kSuccess and treats only that one as passing. The numbers are
// part of the protocol, so they stay fixed, gaps such as 400110 and 400170 included.
inline constexpr int kSuccess = 400000;
inline constexpr int kBadRequest = 400010;
inline constexpr int kUnauthorized = 400020;
inline constexpr int kInternalError = 400030;
inline constexpr int kAborted = 400040;
inline constexpr int kUnavailable = 400050;
inline constexpr int kOverloaded = 400060;
inline constexpr int kSchemeError = 400070;
inline constexpr int kGenericError = 400080;
inline constexpr int kTimeout = 400090;
inline constexpr int kBadSession = 400100;
inline constexpr int kPreconditionFailed = 400120;
inline constexpr int kAlreadyExists = 400130;
inline constexpr int kNotFound = 400140;
inline constexpr int kSessionExpired = 400150;
inline constexpr int kCancelled = 400160;
inline constexpr int kUnsupported = 400180;
inline constexpr int kSessionBusy = 400190;

}  // namespace tools::ydb_lite::status
