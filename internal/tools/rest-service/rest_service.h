// The REST service every handler binds requests and answers failures through, so that all error
// responses share one JSON shape and one status rule.
//
// `Bind` decodes the request body as JSON into a record (whatever the Content-Type), sanitises
// and validates it; `ResponseError` answers an error: the first `ServiceError` found anywhere in
// the chain with its own status and a `ResponseError` body, anything else with 500 and the fixed
// internal-error body.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/router.h"
#include "internal/tools/rest-service/validator.h"
#include "zeduve/tools/logger.h"
#include "zeduve/tools/server-errors/server_errors.h"
#include "zeduve/tools/server-errors/validation_error_field.h"
#include "zeduve/tools/types/json.h"

namespace internal::tools::rest_service {

// The JSON body of an error response.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ResponseError {
  std::string Code;
  int HttpCode = 0;
  std::string Title;
  std::string Message;
  std::string Error;          // left out when empty
  boost::json::value Errors;  // left out when null
  std::string TraceID;
};
// NOLINTEND(readability-identifier-naming)

constexpr auto JsonRecord(const ResponseError*) {
  return json::Describe("ResponseError", json::Field("code", &ResponseError::Code),
                        json::Field("httpCode", &ResponseError::HttpCode),
                        json::Field("title", &ResponseError::Title),
                        json::Field("message", &ResponseError::Message),
                        json::Field("error", &ResponseError::Error).OmitEmpty(),
                        json::Field("errors", &ResponseError::Errors).OmitEmpty(),
                        json::Field("traceID", &ResponseError::TraceID));
}

// The answer to an error that carries no `ServiceError`.
inline constexpr std::string_view kInternalErrorBody =
    R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})";

// How a request is bound; this service binds JSON bodies only.
enum class Binding { kJSON };

// A record to bind into, without its type: any type with a `JsonRecord` declaration.
class Target {
 public:
  template <json::Described T>
  Target(T& record)  // NOLINT(google-explicit-constructor): binding reads like `Bind(c, req)`
      : record_(&record),
        decode_([](void* r, const boost::json::value& j) {
          return json::Decode(j, *static_cast<T*>(r), json::RecordOf<T>().name);
        }),
        bind_uri_([](void* r, const base::http::RequestContext& c) {
          return bindUri(*static_cast<T*>(r), c);
        }),
        validate_(
            [](const void* r, const Validator& v) { return v.Struct(*static_cast<const T*>(r)); }),
        sanitize_([](void* r, const Sanitizer& s) { return s.Struct(*static_cast<T*>(r)); }) {}

  base::Error Decode(const boost::json::value& j) const { return decode_(record_, j); }
  base::Error BindUri(const base::http::RequestContext& c) const { return bind_uri_(record_, c); }
  base::Result<std::vector<FieldFailure>> Validate(const Validator& v) const {
    return validate_(record_, v);
  }
  base::Error Sanitize(const Sanitizer& s) const { return sanitize_(record_, s); }

 private:
  // Fills the members declared with a URI name from the route's path parameters.
  template <json::Described T>
  static base::Error bindUri(T& record, const base::http::RequestContext& c) {
    base::Error err;
    json::ForEachMember(record, [&](const auto& member, auto& value) {
      if (err || member.uri.empty()) return;
      using M = std::decay_t<decltype(value)>;
      if constexpr (std::is_same_v<M, std::string>) {
        value = c.Param(member.uri);
      } else if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
        auto parsed = json::Parse(c.Param(member.uri));
        err = parsed ? json::Decode(*parsed, value, member.uri) : parsed.error();
      } else {
        err = base::Errorf("uri parameter {} cannot be bound to its member", member.uri);
      }
    });
    return err;
  }

  void* record_;
  base::Error (*decode_)(void*, const boost::json::value&);
  base::Error (*bind_uri_)(void*, const base::http::RequestContext&);
  base::Result<std::vector<FieldFailure>> (*validate_)(const void*, const Validator&);
  base::Error (*sanitize_)(void*, const Sanitizer&);
};

class Service {
 public:
  virtual ~Service() = default;
  // Decodes the body into `target`, then sanitises and validates it.
  virtual base::Error Bind(base::http::RequestContext& c, Target target, Binding binding) = 0;
  // The same from the route's path parameters.
  virtual base::Error BindUri(base::http::RequestContext& c, Target target) = 0;
  // Logs `err` and answers it (see above); the handler chain stops.
  virtual void ResponseError(base::http::RequestContext& c, const base::Error& err) = 0;
  virtual base::Error Sanitize(const base::Context& ctx, Target target) = 0;
  virtual base::Error Validate(const base::Context& ctx, Target target) = 0;
};

// The rules of the service itself ("username-custom", "password-custom") on top of the standard
// ones; fails when a pattern does not compile.
base::Result<std::unique_ptr<Validator>> newValidator();

// The service; logs through `logger` (the system logger by default). Aborts when the validator
// cannot be built, which is a build defect.
std::unique_ptr<Service> NewRestService(std::shared_ptr<zeduve::tools::Logger> logger = nullptr);

// The field map of a validation failure, keyed by member path without the record name and with
// list indexes as path segments ("connect_fields.0.name"); a later failure of the same path wins.
std::map<std::string, zeduve::tools::server_errors::ValidationErrorField> parseValidationError(
    const std::vector<FieldFailure>& failures);

}  // namespace internal::tools::rest_service
