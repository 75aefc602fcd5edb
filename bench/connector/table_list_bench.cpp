// Describes every table of a database of 1,000 tables (ydb-lite over loopback) as the table list
// does, one describe operation at a time and several at once, and prints the median of three
// rounds of each. Figures only: nothing is asserted.
//
// Usage: table_list_bench [tables]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/ruzovezu-vod/plugin-use-case/table_list.h"
#include "tests/testing/ydb_lite_process.h"
#include "ydb/query.h"
#include "ydb/sql.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace use_case = internal::ruzovezu_vod::plugin_use_case;

int fail(const base::Error& err) {
  std::fprintf(stderr, "table_list_bench: %s\n", err.Text().c_str());
  return 1;
}

// Creates the tables in scripts of 100 statements, all on one session, and returns at the first
// error; an empty Error means every script ran to its end.
base::Error createTables(ydb::Driver& driver, int tables) {
  auto session = driver.Query().CreateSession(base::Context::Background());
  if (!session) return session.error();
  constexpr int kPerStatement = 100;
  for (int first = 0; first < tables; first += kPerStatement) {
    std::string script;
    // The bound cuts the last script short: with 250 tables the third pass starts at 200 and stops
    // at 250, not 300.
    for (int i = first; i < std::min(tables, first + kPerStatement); ++i) {
      script += fmt::format(
          "CREATE TABLE `bench/t{:04d}` (id Int64 NOT NULL, name Utf8, at Timestamp, PRIMARY KEY "
          "(id));",
          i);
    }
    auto result = (*session)->Execute(base::Context::Background(), script);
    if (!result) return result.error();
    // An error can still turn up while the result sets are being read, so each script is drained
    // to its end before the next is sent.
    for (;;) {
      auto more = (*result)->NextResultSet();
      if (!more) return more.error();
      if (!*more) break;
    }
  }
  return {};
}

base::Result<std::vector<std::string>> tablePaths(std::shared_ptr<ydb::Driver> driver) {
  auto connector = ydb::Connector::New(std::move(driver));
  if (!connector) return base::Fail(connector.error());
  auto db = ydb::Db::Open(**connector);
  // The view holds a row for each partition, so GROUP BY keeps a split table from being listed,
  // and then described, twice.
  auto rows = db->Query(base::Context::Background(),
                        "SELECT Path FROM `.sys/partition_stats` GROUP BY Path");
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> paths;
  while ((*rows)->Next()) {
    std::string path;
    if (auto err = (*rows)->Scan(&path)) return base::Fail(err);
    paths.push_back(std::move(path));
  }
  // Next() returns false on a failure as well as at the end; without this check a broken read
  // would pass for a shorter list.
  if (auto err = (*rows)->Err()) return base::Fail(err);
  return paths;
}

}  // namespace

int main(int argc, char** argv) {
  const int tables = argc > 1 ? std::atoi(argv[1]) : 1000;
  // The user and password here must match the static credentials given to the driver below.
  auto lite = tests::testing::YdbLiteProcess::Start({"--user", "bench:bench-secret"});
  if (!lite) return fail(lite.error());
  auto driver = ydb::Driver::Open(base::Context::Background(), (*lite)->address(),
                                  {ydb::WithRetriesDisabled(), ydb::WithSingleConnection(),
                                   ydb::WithStaticCredentials("bench", "bench-secret")});
  if (!driver) return fail(driver.error());
  if (auto err = createTables(**driver, tables)) return fail(err);
  auto paths = tablePaths(*driver);
  if (!paths) return fail(paths.error());

  std::printf("describing %zu tables over one connection (median of 3 rounds)\n", paths->size());
  for (size_t concurrency : {size_t{1}, use_case::kDescribeConcurrency}) {
    std::vector<double> seconds;
    // Overwritten in every round, so the count printed is that of the last one.
    size_t described = 0;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      described = use_case::DescribeTables(base::Context::Background(), **driver, "/local", *paths,
                                           concurrency)
                      .size();
      seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    // Sorting puts the median at index 1: 0.9, 0.4, 0.5 becomes 0.4, 0.5, 0.9 and gives 0.5. That
    // index holds for three rounds only.
    std::sort(seconds.begin(), seconds.end());
    std::printf("  %zu at a time: %.3f s (%zu described)\n", concurrency, seconds[1], described);
  }
  return 0;
}
