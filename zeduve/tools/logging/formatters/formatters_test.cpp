/*
 * Compares whole formatted lines, first from the text formatter alone and then from the default
 * chain, and checks how errors pass through the wrappers. Records start from one fixed time with
 * the zone set to UTC, so the "time" part is constant. "Datetime" comes from the real clock
 * instead, so the chain test reads it back from the record to build the line it expects.
 */
#include "zeduve/tools/logging/formatters/formatters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/trace/trace.h"
#include "zeduve/tools/authentication/authentication.h"

namespace zeduve::tools::logging::formatters {
namespace {

using std::chrono::system_clock;

// Fixture that pins the time zone and supplies a record builder and a shortcut to the plain text
// line.
class FormattersTest : public ::testing::Test {
 protected:
  // Runs before each test, so the zone is set before its first line is formatted.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // Builds an info record with a background context, which carries neither a span nor a user;
  // tests change the parts they need.
  static Record At(std::string message, Fields fields = {}) {
    return Record{.time = system_clock::from_time_t(1741083330),  // 2025-03-04 10:15:30 UTC
                  .level = Level::kInfo,
                  .message = std::move(message),
                  .context = base::Context::Background(),
                  .fields = std::move(fields)};
  }
  // Takes the record by value because Format wants a modifiable one, which lets the const table
  // rows be passed in.
  static std::string Text(Record record) {
    std::string out;
    EXPECT_TRUE(TextFormatter().Format(record, out).ok());
    return out;
  }
};

TEST_F(FormattersTest, TextLines) {
  struct Case {
    Record record;
    std::string want;
  };
  Record warning = At("disk low");
  warning.level = Level::kWarning;
  // The fields are listed out of order on purpose: the line must show them in byte order, where
  // "Zed" comes before "b" because uppercase letters sort first. The value 18446744073709551615 is
  // the largest uint64_t and would not survive a trip through a signed type.
  const Case cases[] = {
      {At("plugin-service registry success", {{"serviceName", std::string("ruzovezu-vod")},
                                              {"serviceVersion", std::string("2.10.2")},
                                              {"instanceID", std::string("17")},
                                              {"Datetime", int64_t{1741083330000}},
                                              {"traceId", std::string(32, '0')}}),
       "time=\"2025-03-04 10:15:30\" logLevel=info message=\"plugin-service registry success\" "
       "Datetime=1741083330000 instanceID=17 serviceName=ruzovezu-vod serviceVersion=2.10.2 "
       "traceId=00000000000000000000000000000000\n"},
      {At("ok42"), "time=\"2025-03-04 10:15:30\" logLevel=info message=ok42\n"},
      {At(""), "time=\"2025-03-04 10:15:30\" logLevel=info\n"},
      {warning, "time=\"2025-03-04 10:15:30\" logLevel=warning message=\"disk low\"\n"},
      {At("m", {{"empty", std::string()},
                {"quote", std::string("a \"b\"")},
                {"n", int64_t{-5}},
                {"u", uint64_t{18446744073709551615u}},
                {"f", 2.5},
                {"b", true},
                {"Zed", std::string("x=y")}}),
       "time=\"2025-03-04 10:15:30\" logLevel=info message=m Zed=\"x=y\" b=true empty= f=2.5 "
       "n=-5 quote=\"a \\\"b\\\"\" u=18446744073709551615\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.record), c.want);
}

TEST_F(FormattersTest, ChainAddsTraceUserAndDatetime) {
  const auto chain = DefaultChain();

  Record plain = At("hello");
  std::string line;
  // Taken before formatting, so it is a lower bound for the "Datetime" the chain adds; the exact
  // value cannot be known in advance.
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(chain->Format(plain, line).ok());
  // The chain writes its fields into the record it is given, so the value can be read from there
  // after the call.
  const int64_t datetime = std::get<int64_t>(plain.fields.at("Datetime"));
  EXPECT_GE(datetime, before);
  // With no span in the context the trace identifier is 32 zeros; the field is still written.
  EXPECT_EQ(line, "time=\"2025-03-04 10:15:30\" logLevel=info message=hello Datetime=" +
                      std::to_string(datetime) + " traceId=" + std::string(32, '0') + "\n");
  EXPECT_EQ(line.find("userId"), std::string::npos);

  // Formatting the same record again keeps its Datetime: every output shows the same value.
  std::string again;
  ASSERT_TRUE(chain->Format(plain, again).ok());
  EXPECT_EQ(again, line);

  // Starting a span yields a context that carries it, and the user is then layered on top, so one
  // context feeds both wrappers.
  auto [span_ctx, span] = base::trace::GetTracer("test").Start(base::Context::Background(), "op");
  const base::Context ctx = authentication::ContextWithAuthenticationInfo(
      span_ctx, {.Id = 42, .Username = "ann", .Shared = false});
  // The stale value must lose against the identifier of the live span.
  Record rich = At("hello", {{"traceId", std::string("stale")}});
  rich.context = ctx;
  line.clear();
  ASSERT_TRUE(chain->Format(rich, line).ok());
  const std::string trace_hex = span->context().trace_id.Hex();
  // Rules out an all-zero identifier, which would make the next check unable to tell a real span
  // from a missing one.
  EXPECT_NE(trace_hex, std::string(32, '0'));
  // The line feed after 42 shows that "userId" is the last field, as the key order requires.
  EXPECT_NE(line.find(" traceId=" + trace_hex + " userId=42\n"), std::string::npos) << line;
}

TEST_F(FormattersTest, ErrorsAreWrappedByEachLayer) {
  // Stands in for the innermost formatter and writes some bytes before it fails, so the test can
  // see both the error and what happens to earlier output.
  struct Failing final : Formatter {
    base::Error Format(Record&, std::string& out) const override {
      out += "partial";
      return base::Error::New("boom");
    }
  };
  const WithUserId chain(
      std::make_shared<WithTraceId>(std::make_shared<WithDatetime>(std::make_shared<Failing>())));
  Record record = At("x");
  std::string out;
  // The outermost wrapper's prefix comes first, since each layer wraps the error returned by the
  // one inside it.
  EXPECT_EQ(chain.Format(record, out).Text(),
            "tools formatters WithUserId Format Format failed: tools formatters WithTraceId Format "
            "Format failed: tools formatters WithDatetime Format Format failed: boom");
  // The wrappers leave the output as the failing formatter left it: nothing is rolled back or
  // added.
  EXPECT_EQ(out, "partial");
}

}  // namespace
}  // namespace zeduve::tools::logging::formatters
