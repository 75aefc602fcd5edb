/*
 * Exercises the service's binding, validation and error answers against an in-memory writer. The
 * fixture's BindAndAnswer builds a request, binds it and hands a failure to ResponseError as a
 * handler would, while Answer starts from a ready-made error. Both write into the fixture's
 * writer_, and the service logs into logger_, so a test that answers more than once replaces the
 * writer in between. The records declared first carry the rules the tests break on purpose. Path
 * parameters are tested through a real router instead.
 */
#include "internal/tools/rest-service/rest_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/matchers.h"
#include "base/trace/trace.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace internal::tools::rest_service {
namespace {

namespace errors = zeduve::tools::server_errors;
using base::testing::ErrorContains;
using base::testing::ErrorText;
using zeduve::tools::testing::CapturingLogger;

// A response writer that keeps everything in memory.
class MemoryWriter final : public base::http::RouteWriter {
 public:
  base::http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The status can change until something is written; afterwards a later call is ignored, so
    // tests see the status that went out with the body.
    if (!written) status = s;
  }
  base::Error Write(std::string_view data) override {
    written = true;
    body.append(data);
    return {};
  }
  base::Error Flush() override {
    // Flushing commits the status even though no body byte was added.
    written = true;
    return {};
  }
  int Status() const override { return status; }
  bool HeaderWritten() const override { return written; }
  uint64_t Size() const override { return body.size(); }
  void WriteHeaderNow() override { written = true; }
  bool Written() const override { return written; }

  base::http::Headers headers;
  int status = 200;
  bool written = false;
  std::string body;
};

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Item {
  std::string Name;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const Item*) {
  return json::Describe("Item", json::Field("name", &Item::Name).Binding("required"));
}

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Account {
  // An absent id and an explicit 0 look the same to "required", which tests for the zero value.
  uint64_t Id = 0;
  std::string login;
  std::string Secret;
  std::vector<Item> fields;
  std::string mode;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const Account*) {
  // Sanitising comes before validation, so max=8 applies to the trimmed login: " Ann.Lee " has 9
  // characters, "ann.lee" has 7 and passes. The choices of oneof are separated by spaces because
  // commas already separate rules.
  return json::Describe(
      "Account", json::Field("id", &Account::Id).Binding("required"),
      json::Field("login", &Account::login)
          .Binding("required,username-custom,max=8")
          .Sanitize("trim,lower"),
      json::Field("Secret", &Account::Secret).Binding("omitempty,password-custom"),
      json::Field("fields", &Account::fields).Binding("dive"),
      json::Field("mode", &Account::mode).Binding("omitempty,oneof=a b"));
}

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Broken {
  std::string Name;
  std::string other;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const Broken*) {
  // Neither "shiny" nor "reverse" exists. They sit in different stages, so Bind stops at the
  // transformation and a direct Validate call reaches the rule.
  return json::Describe("Broken", json::Field("name", &Broken::Name).Binding("shiny"),
                        json::Field("other", &Broken::other).Sanitize("reverse"));
}

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ArchivePath {
  int64_t Id = 0;
  std::string page;
};
// NOLINTEND(readability-identifier-naming)
constexpr auto JsonRecord(const ArchivePath*) {
  return json::Describe(
      "ArchivePath", json::Field("id", &ArchivePath::Id).Uri("id").Binding("gt=0"),
      json::Field("page_name", &ArchivePath::page).Uri("page_name").Sanitize("upper"));
}

class RestServiceTest : public ::testing::Test {
 protected:
  // Binds `body` into `target`; on failure answers through ResponseError as handlers do.
  template <class T>
  base::Error BindAndAnswer(const std::string& body, T& target, bool with_body = true) {
    // Starts from a fresh request so that nothing of an earlier call in the same test carries
    // over. The context is copied here, so a test that wants a span must replace ctx_ before
    // calling.
    request_ = base::http::Request();
    request_.method = "POST";
    request_.ctx = ctx_;
    // Captures the body by value: request_ outlives this call, the caller's string may not.
    request_.body_reader = [body, with_body]() -> base::Result<std::string> {
      if (!with_body) return std::string();
      return body;
    };
    base::http::RequestContext c(writer_, request_);
    base::Error err = service_->Bind(c, target, Binding::kJSON);
    // A successful bind writes no answer, which lets tests check that the writer stayed untouched.
    if (err) service_->ResponseError(c, err);
    return err;
  }

  void Answer(const base::Error& err) {
    request_.ctx = ctx_;
    base::http::RequestContext c(writer_, request_);
    service_->ResponseError(c, err);
  }

  // Declared before service_, whose initialiser takes it; members are initialised in declaration
  // order.
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  std::shared_ptr<Service> service_ = NewRestService(logger_);
  base::Context ctx_ = base::Context::Background();
  base::http::Request request_;
  MemoryWriter writer_;
};

TEST_F(RestServiceTest, UndecodableBodiesAnswerTheInternalErrorBody) {
  // Nothing at all, a truncated object, a text where a number belongs, and a list in place of a
  // record.
  for (const std::string body : {"", "{\"id\":", "{\"id\":\"seven\"}", "[1]"}) {
    // The writer appends to its body and the logger collects records, so both start empty for each
    // case; the check for exactly one record depends on it.
    writer_ = MemoryWriter();
    logger_->Clear();
    Account account;
    const base::Error err = BindAndAnswer(body, account);
    ASSERT_TRUE(err) << body;
    EXPECT_THAT(
        err, ErrorText(::testing::StartsWith("rest_service service Bind ShouldBindWith failed: ")));
    EXPECT_EQ(writer_.status, 500);
    // An error that is no service error gets this fixed body, with its own spelling of the keys.
    // The cause shows only in the log record checked below.
    EXPECT_EQ(
        writer_.body,
        R"({"code":"internal server error","Title":"Internal server error","Message":"unhandled server error","HttpCode":500,"SourceError":{},"Errors":null})");
    const auto records = logger_->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, zeduve::tools::Level::kError);
    EXPECT_EQ(records[0].message, "rest-service ResponseError: " + err.Text());
  }
}

TEST_F(RestServiceTest, FieldFailuresAreListedByPath) {
  // The answer's traceID comes from the span in the request's context, so the span has to be in
  // ctx_ before the request is built.
  auto [span_ctx, span] = base::trace::GetTracer("test").Start(ctx_, "request");
  ctx_ = span_ctx;
  Account account;
  // Four members fail: id is missing, Secret contains a space, the second element of fields has no
  // name, and mode is not a or b. The login passes once sanitised and is not listed. The expected
  // errors stand in byte order, so "Secret" precedes "fields.1.name".
  const base::Error err = BindAndAnswer(
      R"({"login":" Ann.Lee ","Secret":"no spaces","fields":[{"name":"a"},{"x":1}],"mode":"c"})",
      account);
  ASSERT_TRUE(err);
  EXPECT_THAT(err, ErrorText(::testing::StartsWith("rest_service service Bind Validate failed: ")));
  EXPECT_EQ(account.login, "ann.lee");  // sanitised before validation
  EXPECT_EQ(writer_.status, 400);
  EXPECT_EQ(
      writer_.body,
      R"({"code":"validation error","httpCode":400,"title":"Validation request error",)"
      R"("message":"validation error","errors":{"Secret":{"key":"password-custom","condition":""},)"
      R"("fields.1.name":{"key":"required","condition":""},"id":{"key":"required","condition":""},"mode":{"key":"oneof","condition":"a b"}},)"
      R"("traceID":")" +
          span->context().trace_id.Hex() + R"("})");

  writer_ = MemoryWriter();
  Account good;
  // "ID" fills the member declared as "id", so the case of a key does not matter here. The absent
  // list is fine too, as dive has no element to visit.
  EXPECT_FALSE(BindAndAnswer(R"({"ID":3,"login":"a_b","Secret":"p@ss","mode":"b"})", good));
  EXPECT_EQ(good.Id, 3u);
  EXPECT_FALSE(writer_.written);
}

TEST_F(RestServiceTest, ParseValidationErrorFlattensListIndexes) {
  // The record's name is dropped and "[0]" becomes ".0". Paths are the keys, so three failures
  // leave two entries.
  const auto fields = parseValidationError({
      {"Request.connect_fields[0].name", "required", ""},
      {"Request.limit", "gt", "0"},
      {"Request.limit", "lte", "10"},
  });
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("connect_fields.0.name").Key, "required");
  EXPECT_EQ(fields.at("limit").Key, "lte");  // the later failure of one path stays
  EXPECT_EQ(fields.at("limit").Condition, "10");
}

TEST_F(RestServiceTest, RulesThatCannotRunAreBadRequests) {
  Broken broken;
  // The body leaves "other" out, yet the bind fails: the transformation's name is checked even
  // when the text is empty.
  base::Error err = BindAndAnswer(R"({"name":"x"})", broken);
  EXPECT_THAT(
      err,
      ErrorText(::testing::StartsWith("rest_service service Bind Sanitize failed: [bad request]")));
  EXPECT_EQ(writer_.status, 400);

  writer_ = MemoryWriter();
  // Validating directly skips sanitising, so this time the unknown rule is what fails.
  err = service_->Validate(ctx_, broken);
  ASSERT_TRUE(err);
  const errors::ServiceError* found = errors::AsServiceError(err);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Type, errors::kBadRequest);
  EXPECT_EQ(found->Message, "validation error");
  // The message stays general; the precise reason travels as the source error.
  EXPECT_THAT(found->SourceError, ErrorContains("undefined validation function 'shiny'"));
}

TEST_F(RestServiceTest, ServiceErrorsAnywhereInTheChainKeepTheirStatus) {
  struct Case {
    base::Error err;
    int status;
    std::string body;
  };
  // These requests run on the background context without a span, so the trace id is 32 zeros.
  const std::string zeros(32, '0');
  // The status and message come from the service error inside, and the wrapping texts "use case"
  // and "handler" stay out of the body. The "error" key appears only in the second case, which has
  // a source error.
  const Case cases[] = {
      {base::Wrap(base::Wrap(errors::NewNotFoundError("no table"), "use case"), "handler"), 404,
       R"({"code":"not found","httpCode":404,"title":"Not found","message":"no table","traceID":")" +
           zeros + R"("})"},
      {base::Wrap(errors::NewBadGatewayError("storage can't be reached", base::Error::New("dial")),
                  "x"),
       502,
       R"({"code":"bad gateway","httpCode":502,"title":"Bad gateway","message":"storage can't be reached","error":"dial","traceID":")" +
           zeros + R"("})"},
  };
  for (const auto& c : cases) {
    writer_ = MemoryWriter();
    Answer(c.err);
    EXPECT_EQ(writer_.status, c.status);
    EXPECT_EQ(writer_.body, c.body);
    EXPECT_EQ(writer_.headers["Content-Type"], "application/json; charset=utf-8");
  }
}

TEST_F(RestServiceTest, BindUriReadsPathParameters) {
  base::http::Router router;
  // The handler records what it saw, failed binds included, so the results can be checked by
  // position after all requests.
  std::vector<std::pair<ArchivePath, std::string>> bound;
  router.POST("/archive/:id/:page_name/export", {[&](base::http::RequestContext& c) {
                ArchivePath path;
                const base::Error err = service_->BindUri(c, path);
                bound.emplace_back(path, err ? err.Text() : "");
              }});
  // 12 binds, 0 converts but breaks gt=0, and x fails to convert, before any rule runs. The two
  // failures therefore name different steps.
  for (const std::string target :
       {"/archive/12/main/export", "/archive/0/main/export", "/archive/x/main/export"}) {
    base::http::Request request;
    request.method = "POST";
    request.path = target;
    MemoryWriter writer;
    router.ServeHTTP(writer, request);
  }
  ASSERT_EQ(bound.size(), 3u);
  EXPECT_EQ(bound[0].first.Id, 12);
  // "main" arrives in upper case because path parameters are sanitised as well.
  EXPECT_EQ(bound[0].first.page, "MAIN");
  EXPECT_EQ(bound[0].second, "");
  EXPECT_THAT(
      bound[1].second,
      ::testing::StartsWith("rest_service service BindUri Validate failed: [validation error]"));
  EXPECT_THAT(bound[2].second,
              ::testing::StartsWith("rest_service service BindUri ShouldBindUri failed: "));
}

}  // namespace
}  // namespace internal::tools::rest_service
