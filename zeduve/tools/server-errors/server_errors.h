// Errors that must reach the caller of the HTTP API with their own status: a `ServiceError` placed
// anywhere in an error chain is found by `base::As<ServiceError>` and answered with its HTTP code,
// title and message; every other error becomes a 500.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zeduve::tools::server_errors {

// The machine-readable error code ("bad gateway", "not found", ...).
struct ServiceErrorType {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const ServiceErrorType&, const ServiceErrorType&) = default;
};

inline const ServiceErrorType kBadRequest{"bad request"};
inline const ServiceErrorType kValidationError{"validation error"};
inline const ServiceErrorType kUnauthorized{"unauthorized"};
inline const ServiceErrorType kForbidden{"forbidden"};
inline const ServiceErrorType kNotFound{"not found"};
inline const ServiceErrorType kInternalServerError{"internal server error"};
inline const ServiceErrorType kBadGateway{"bad gateway"};
inline const ServiceErrorType kRequestEntityTooLarge{"request entity too large"};

// The payload of a typed error (`base::Error::Typed`).
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ServiceError {
  ServiceErrorType Type;
  std::string Title;
  std::string Message;
  int HttpCode = 500;
  base::Error SourceError;    // may be empty
  boost::json::value Errors;  // structured detail; null when absent

  // "[type] - title: message, error: source" or, without a source error, "[type] - title: message".
  std::string Text() const;
};
// NOLINTEND(readability-identifier-naming)

// The error value carrying `service_error`; its source error stays reachable by `base::Is`/`As`.
base::Error NewServiceError(ServiceError service_error);

// The first service error in `err`'s chain, or nullptr.
inline const ServiceError* AsServiceError(const base::Error& err) {
  return base::As<ServiceError>(err);
}

// Constructors with the codes, titles and statuses the service answers with.
base::Error NewBadRequestError(std::string message, base::Error source = {});
base::Error NewUnauthorizedError(std::string message, base::Error source = {});
base::Error NewForbiddenError(std::string message, base::Error source = {});
base::Error NewNotFoundError(std::string message, base::Error source = {});
base::Error NewInternalServerError(std::string message, base::Error source = {});
// 502: an upstream service of the platform cannot be reached.
base::Error NewBadGatewayError(std::string message, base::Error source = {});
// 413: a request body over the service's limit.
base::Error NewRequestEntityTooLargeError(std::string message, base::Error source = {});

}  // namespace zeduve::tools::server_errors
