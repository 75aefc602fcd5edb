/*
 * Builds the typed errors that carry an HTTP status, title and message. Each named constructor
 * passes its fixed type, title and status to make, which fills a ServiceError and hands it to
 * NewServiceError to be wrapped in a base::Error. The source error is stored twice: in the
 * payload, where Text prints it, and as the cause of the wrapping error, where chain lookups find
 * it.
 */
#include "zeduve/tools/server-errors/server_errors.h"

#include <fmt/format.h>

#include <utility>

namespace zeduve::tools::server_errors {

std::string ServiceError::Text() const {
  // An empty source must not leave a dangling ", error: " at the end.
  if (!SourceError) return fmt::format("[{}] - {}: {}", Type.value, Title, Message);
  return fmt::format("[{}] - {}: {}, error: {}", Type.value, Title, Message, SourceError.Text());
}

base::Error NewServiceError(ServiceError service_error) {
  // Copied in its own statement because the order in which arguments are evaluated is unspecified;
  // the move below could otherwise empty `service_error` first.
  base::Error source = service_error.SourceError;
  return base::Error::Typed(std::move(service_error), std::move(source));
}

namespace {

base::Error make(const ServiceErrorType& type, std::string title, int http_code,
                 std::string message, base::Error source) {
  // Designated initializers must follow the order of the struct's members. Errors is not named and
  // so stays null.
  return NewServiceError(ServiceError{.Type = type,
                                      .Title = std::move(title),
                                      .Message = std::move(message),
                                      .HttpCode = http_code,
                                      .SourceError = std::move(source)});
}

}  // namespace

// With the message "bad host" and a source "dial failed", the text is "[bad request] - Bad
// request: bad host, error: dial failed".
base::Error NewBadRequestError(std::string message, base::Error source) {
  return make(kBadRequest, "Bad request", 400, std::move(message), std::move(source));
}
base::Error NewUnauthorizedError(std::string message, base::Error source) {
  return make(kUnauthorized, "Unauthorized", 401, std::move(message), std::move(source));
}
base::Error NewForbiddenError(std::string message, base::Error source) {
  return make(kForbidden, "Forbidden", 403, std::move(message), std::move(source));
}
base::Error NewNotFoundError(std::string message, base::Error source) {
  return make(kNotFound, "Not found", 404, std::move(message), std::move(source));
}
base::Error NewInternalServerError(std::string message, base::Error source) {
  return make(kInternalServerError, "Internal server error", 500, std::move(message),
              std::move(source));
}
base::Error NewBadGatewayError(std::string message, base::Error source) {
  return make(kBadGateway, "Bad gateway", 502, std::move(message), std::move(source));
}

base::Error NewRequestEntityTooLargeError(std::string message, base::Error source) {
  return make(kRequestEntityTooLarge, "Request entity too large", 413, std::move(message),
              std::move(source));
}

}  // namespace zeduve::tools::server_errors
