// The service's metrics after real traffic: the operational families carry what happened, and
// the whole exposition passes `promtool check metrics` (Debian's prometheus package) when that
// tool is on the machine.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tests/faults/fault_kit.h"

namespace tests::faults {
namespace {

// Drives one full load, one connection check that fails and one query through a running service,
// then reads the metrics text once and compares it with that traffic. The load is read to its end
// before the metrics are fetched, so its rows are counted and it no longer shows as in progress.
// The same text then goes to a file for promtool.
TEST(OperationalMetricsTest, TrafficIsCountedAndTheExpositionPassesPromtool) {
  System system({.lite_args = {"--generate", "big/rows:300", "--rows-per-part", "100"}});
  auto client = StartLoad(system, "SELECT * FROM `big/rows`", 100);
  const Stream stream = ReadLoad(*client);
  ASSERT_EQ(RowIds(stream.records).size(), 300u);
  auto refused = system.service().Do(
      "POST", "/api/module/v1/check-connection",
      ConnectBody(e2e::ConnectFields(e2e::RefusingPort(), "loader", "load-pass")));
  ASSERT_TRUE(refused);
  auto rows = system.service().Do(
      "POST", "/api/v1/get-rows",
      QueryBody(system.Fields(), "SELECT * FROM `big/rows`", R"(,"limit":5,"offset":0)"));
  ASSERT_TRUE(rows && rows->status == 200);

  const std::string text = system.Metrics();
  using e2e::MetricValue;
  EXPECT_EQ(MetricValue(text, "ydb_load_rows_streamed_total"), 300);
  EXPECT_GT(MetricValue(text, "ydb_load_bytes_streamed_total").value_or(0), 300 * 10);
  // The optional is compared directly, so a family that is absent, and so nullopt, differs from 0
  // and fails as well.
  EXPECT_EQ(MetricValue(text, "ydb_loads_in_progress"), 0);
  EXPECT_EQ(
      MetricValue(text, "ydb_operation_duration_seconds_count", R"(kind="load",outcome="ok")"), 1);
  EXPECT_GE(
      MetricValue(text, "ydb_operation_duration_seconds_count", R"(kind="connect",outcome="error")")
          .value_or(0),
      1);
  EXPECT_GE(
      MetricValue(text, "ydb_operation_duration_seconds_count", R"(kind="query",outcome="ok")")
          .value_or(0),
      2);
  EXPECT_TRUE(MetricValue(text, "log_shipping_queued_records").has_value());
  EXPECT_EQ(MetricValue(text, "log_shipping_dropped_records_total"), 0);

  // The shell's `command -v` exits non-zero when the tool is not found. The skip ends the test
  // here, but the checks above have already run and their failures still count.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  tests::testing::TempDir dir;
  const std::string file = dir.Write("metrics.txt", text);
  const std::string out = dir.path() + "/promtool.out";
  // Both output streams go to one file, so that promtool's complaints can be shown when the status
  // is not 0.
  const int status =
      std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  std::ifstream report(out);
  const std::string said(std::istreambuf_iterator<char>(report), {});
  EXPECT_EQ(status, 0) << said;
}

}  // namespace
}  // namespace tests::faults
