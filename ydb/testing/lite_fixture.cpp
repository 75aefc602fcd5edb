/*
 * Gives tests a running server, a logged-in driver and small query helpers. The server is started
 * once per suite and held in a static pointer, while SetUp opens a fresh driver for each test and
 * TearDown closes it. The helpers that start things report a failure to the test and return null,
 * so callers check the pointer before going on.
 */
#include "ydb/testing/lite_fixture.h"

#include "ydb/query.h"

namespace ydb::testing {

base::Context testContext() {
  // The static makes the four minutes run from the first call and cover the whole process, not
  // each call or test.
  static auto ctx = base::WithTimeout(base::Context::Background(), std::chrono::minutes(4)).first;
  return ctx;
}

std::unique_ptr<YdbLiteProcess> startLite(const std::vector<std::string>& args) {
  auto p = YdbLiteProcess::Start(args);
  if (!p) ADD_FAILURE() << p.error();
  return p ? std::move(*p) : nullptr;
}

std::shared_ptr<Driver> openDriver(const YdbLiteProcess& lite, std::vector<Option> options) {
  options.insert(options.begin(), {WithRetriesDisabled(), WithSingleConnection(),
                                   WithStaticCredentials("root", "secret")});
  auto driver = Driver::Open(testContext(), lite.address(), options);
  if (!driver) ADD_FAILURE() << driver.error();
  return driver ? *driver : nullptr;
}

base::Result<std::vector<std::vector<std::string>>> queryText(Driver& driver,
                                                              const std::string& text) {
  std::vector<std::vector<std::string>> out;
  auto session = driver.Query().CreateSession(testContext());
  if (!session) return base::Fail(session.error());
  auto result = (*session)->Execute(testContext(), text);
  if (!result) return base::Fail(result.error());
  for (;;) {
    auto set = (*result)->NextResultSet();
    if (!set) return base::Fail(set.error());
    // An empty optional marks the end of the result sets, as it does for rows below; an error is a
    // separate outcome and discards the rows gathered so far.
    if (!*set) break;
    for (;;) {
      auto row = (*result)->NextRow();
      if (!row) return base::Fail(row.error());
      if (!*row) break;
      std::vector<std::string> cells;
      for (const auto& v : (*result)->row().values()) cells.push_back(v.ToString());
      out.push_back(std::move(cells));
    }
  }
  return out;
}

int32_t statusOf(const base::Error& err) {
  auto op = base::As<OperationError>(err);
  return op ? op->status : 0;
}

void LiteTest::SetUpTestSuite() {
  // The raw static pointer owns the process until TearDownTestSuite deletes it; it is null when
  // the start failed, and SetUp then fails each test.
  lite_ = startLite({"--user", "root:secret", "--rows-per-part", "100"}).release();
}

void LiteTest::TearDownTestSuite() {
  delete lite_;
  lite_ = nullptr;
}

void LiteTest::SetUp() {
  ASSERT_NE(lite_, nullptr);
  driver_ = openDriver(*lite_);
  ASSERT_NE(driver_, nullptr);
}

void LiteTest::TearDown() {
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so the driver may be null.
  if (driver_) {
    EXPECT_FALSE(driver_->Close(testContext()));
  }
}

YdbLiteProcess* LiteTest::lite_ = nullptr;

}  // namespace ydb::testing
