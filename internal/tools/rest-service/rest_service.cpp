/*
 * Binds requests into records and turns errors into JSON responses. Bind and BindUri fill the
 * target, sanitise it and validate it, and stop at the first step that fails, adding that step's
 * name to the error. Failures of sanitising and validating become a ServiceError, which
 * ResponseError later looks for in the wrapped chain to choose the status and the body. The
 * validator receives its custom rules in newValidator, before the service is built around it.
 */
#include "internal/tools/rest-service/rest_service.h"

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <iostream>
#include <regex>

#include "base/http/server.h"
#include "base/trace/trace.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"

namespace internal::tools::rest_service {
namespace {

namespace errors = zeduve::tools::server_errors;

base::Error validationFailure(const std::vector<FieldFailure>& failures) {
  boost::json::object fields;
  for (const auto& [path, field] : parseValidationError(failures)) {
    // Marshal gives text while the object holds JSON values, so each field is written out and
    // parsed back.
    fields[path] = boost::json::parse(json::Marshal(field));
  }
  return errors::NewServiceError(errors::ServiceError{.Type = errors::kValidationError,
                                                      .Title = "Validation request error",
                                                      .Message = "validation error",
                                                      .HttpCode = 400,
                                                      .Errors = std::move(fields)});
}

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
class service final : public Service {
 public:
  service(std::unique_ptr<Validator> validator, std::shared_ptr<zeduve::tools::Logger> logger)
      : validator_(std::move(validator)), logger_(std::move(logger)) {}

  base::Error Bind(base::http::RequestContext& c, Target target, Binding) override {
    if (base::Error err = decodeBody(c, target)) {
      return base::Wrap(err, "rest_service service Bind ShouldBindWith failed");
    }
    // Sanitising comes before validation, so that the rules judge the values the handler will get
    // and not the raw input.
    if (base::Error err = Sanitize(c.ctx(), target)) {
      return base::Wrap(err, "rest_service service Bind Sanitize failed");
    }
    if (base::Error err = Validate(c.ctx(), target)) {
      return base::Wrap(err, "rest_service service Bind Validate failed");
    }
    return {};
  }

  base::Error BindUri(base::http::RequestContext& c, Target target) override {
    if (base::Error err = target.BindUri(c)) {
      return base::Wrap(err, "rest_service service BindUri ShouldBindUri failed");
    }
    if (base::Error err = Sanitize(c.ctx(), target)) {
      return base::Wrap(err, "rest_service service BindUri Sanitize failed");
    }
    if (base::Error err = Validate(c.ctx(), target)) {
      return base::Wrap(err, "rest_service service BindUri Validate failed");
    }
    return {};
  }

  void ResponseError(base::http::RequestContext& c, const base::Error& err) override {
    // The whole error is logged before the answer is chosen: an error without a ServiceError
    // reaches the client only as the fixed body, so its cause can be read in the log alone.
    logger_->ErrorfWithCtx(c.ctx(), "rest-service ResponseError: {}", err);
    if (const errors::ServiceError* found = errors::AsServiceError(err)) {
      parseServiceError(c, *found);
      return;
    }
    c.Abort();
    c.Data(500, "application/json; charset=utf-8", kInternalErrorBody);
  }

  base::Error Sanitize(const base::Context&, Target target) override {
    if (base::Error err = target.Sanitize(sanitizer_)) {
      return errors::NewBadRequestError(err.Text(), err);
    }
    return {};
  }

  base::Error Validate(const base::Context&, Target target) override {
    auto failures = target.Validate(*validator_);
    // The result tells whether validation could run, and the list inside tells what it found. A
    // failed run gives a bad request without a field map, an empty list is success, and a filled
    // list becomes the map of fields.
    if (!failures) return errors::NewBadRequestError("validation error", failures.error());
    if (failures->empty()) return {};
    return validationFailure(*failures);
  }

 private:
  static base::Error decodeBody(base::http::RequestContext& c, const Target& target) {
    const auto& body = c.request().Body();
    // This is the one body error turned into a ServiceError here. The errors below are returned as
    // they came, and ResponseError picks their status by what their chain holds.
    if (!body && base::Is(body.error(), base::http::BodyTooLarge())) {
      return errors::NewRequestEntityTooLargeError(
          "the request body is larger than the service takes (http.max_body_size)", body.error());
    }
    if (!body) return body.error();
    auto parsed = json::Parse(*body);
    if (!parsed) return parsed.error();
    return target.Decode(*parsed);
  }

  static void parseServiceError(base::http::RequestContext& c, const errors::ServiceError& found) {
    // The namespace is needed: inside this class the plain name means the member function, not the
    // body's type.
    rest_service::ResponseError body{
        .Code = found.Type.String(),
        .HttpCode = found.HttpCode,
        .Title = found.Title,
        .Message = found.Message,
        .Error = found.SourceError ? found.SourceError.Text() : std::string(),
        .Errors = found.Errors,
        .TraceID = base::trace::TraceIdFromContext(c.ctx()).Hex(),
    };
    c.Abort();
    // The response status and the body's httpCode come from the same field, so they agree.
    c.Data(found.HttpCode, "application/json; charset=utf-8", json::Marshal(body));
  }

  std::unique_ptr<Validator> validator_;
  Sanitizer sanitizer_;
  std::shared_ptr<zeduve::tools::Logger> logger_;
};

// Compiles the pattern once and lets copies of the rule share it through the pointer. std::regex
// reports a bad pattern by throwing, which is turned into a failed result here. A subject that is
// not text fails the rule.
base::Result<Validator::Rule> patternRule(const char* pattern) {
  try {
    auto re = std::make_shared<const std::regex>(pattern);
    return Validator::Rule([re](const Subject& s) {
      return s.kind == Subject::Kind::kText && std::regex_match(s.text, *re);
    });
  } catch (const std::regex_error& e) {
    return base::Fail(base::Error::New(e.what()));
  }
}

}  // namespace

base::Result<std::unique_ptr<Validator>> newValidator() {
  auto validator = std::make_unique<Validator>();
  // The whole text must match, and at least one character is required: "user_1.test" passes, while
  // "user-1" and the empty string fail.
  auto username = patternRule("^[a-zA-Z0-9._]+$");
  if (!username)
    return base::Fail(
        base::Wrap(username.error(), "rest_service newValidator Compile username failed"));
  validator->RegisterValidation("username-custom", std::move(*username));
  // Letters, digits and the listed signs only: "Ab1!" passes, "Ab 1" fails because of the blank.
  auto password = patternRule("^[a-zA-Z0-9!$#%@]+$");
  if (!password)
    return base::Fail(
        base::Wrap(password.error(), "rest_service newValidator Compile password failed"));
  validator->RegisterValidation("password-custom", std::move(*password));
  return validator;
}

std::unique_ptr<Service> NewRestService(std::shared_ptr<zeduve::tools::Logger> logger) {
  // The router has no binding validation of its own to turn off: only this service validates.
  auto validator = newValidator();
  if (!validator) {
    std::cerr << "rest_service NewRestService: " << validator.error() << std::endl;
    std::abort();
  }
  if (!logger) logger = zeduve::tools::logging::system_logger::GetSystemLogger();
  return std::make_unique<service>(std::move(*validator), std::move(logger));
}

std::map<std::string, errors::ValidationErrorField> parseValidationError(
    const std::vector<FieldFailure>& failures) {
  std::map<std::string, errors::ValidationErrorField> fields;
  for (const auto& failure : failures) {
    // Cuts the record name off: in "Request.fields[0].name" the first dot is at 7, so the path
    // starts at 8 and is "fields[0].name". The min keeps the start within the string when the dot
    // is its last character, which leaves an empty path.
    std::string path = failure.Namespace.substr(
        std::min(failure.Namespace.find('.') + 1, failure.Namespace.size()));
    // Without a dot there is no record name to cut, and the whole string is the path.
    if (failure.Namespace.find('.') == std::string::npos) path = failure.Namespace;
    std::string flat;
    // An opening bracket becomes a dot and a closing one is dropped, so "fields[0].name" turns
    // into "fields.0.name".
    for (char ch : path) {
      if (ch == '[')
        flat.push_back('.');
      else if (ch != ']')
        flat.push_back(ch);
    }
    fields[flat] = errors::ValidationErrorField{flat, failure.tag, failure.param};
  }
  return fields;
}

}  // namespace internal::tools::rest_service
