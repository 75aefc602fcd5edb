// What the client's tests against ydb-lite share: a bounded context, a ydb-lite per test suite
// and a driver logged in to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/testing/ydb_lite_process.h"
#include "ydb/driver.h"
#include "ydb/errors.h"

namespace ydb::testing {

using tests::testing::YdbLiteProcess;

// Bounded: a hung call fails the test instead of hanging it.
base::Context testContext();
// ydb-lite started with `args`; null, with the test failed, when it did not start.
std::unique_ptr<YdbLiteProcess> startLite(const std::vector<std::string>& args);
// A driver logged in to `lite` as root, without retries, with `options` added.
std::shared_ptr<Driver> openDriver(const YdbLiteProcess& lite, std::vector<Option> options = {});
// Runs a statement on a new session and returns every row of every result set as text.
base::Result<std::vector<std::vector<std::string>>> queryText(Driver& driver,
                                                              const std::string& text);
// The YDB status in an error chain; 0 when there is none.
int32_t statusOf(const base::Error& err);

// One ydb-lite for the suite (users root:secret, 100 rows per stream part), a driver per test.
class LiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static YdbLiteProcess* lite_;
  std::shared_ptr<Driver> driver_;
};

}  // namespace ydb::testing
