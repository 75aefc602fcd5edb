// The table list, the connection check and the data-source name.
#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "internal/ruzovezu-vod/plugin-use-case/scoped_connection.h"
#include "internal/ruzovezu-vod/plugin-use-case/sql_reader.h"
#include "internal/ruzovezu-vod/plugin-use-case/table_list.h"
#include "internal/ruzovezu-vod/plugin-use-case/timed.h"
#include "ydb/errors.h"
#include "ydb/table.h"
#include "zeduve/tools/server-errors/server_errors.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

namespace server_errors = zeduve::tools::server_errors;
namespace operational_metrics = internal::services::operational_metrics;
using plugin_client::TableListResponseTable;
using plugin_client::TableListResponseTableColumn;

// One row per table partition: the paths of the database's tables.
constexpr std::string_view kTablePathsQuery =
    "\n\t\t\t\tSELECT\n\t\t\t\tPath\n\t\t\t\tFROM `.sys/partition_stats`\n\t\t\t\tGROUP BY "
    "Path\n\t\t";

// The statuses a caller can act on: an unreachable server, refused credentials, a database that
// is not there.
base::Error translate(const base::Error& err) {
  // An empty error means success and is passed on as it is.
  if (!err) return err;
  if (const auto* transport = base::As<ydb::TransportError>(err);
      transport && transport->code == 14) {
    return server_errors::NewForbiddenError(
        fmt::format("authorization failed, service unavailable: {}", err.Text()));
  }
  // Only these two statuses are given a server error of their own. Any other operation error falls
  // through to the end and is returned unchanged.
  if (const auto* operation = base::As<ydb::OperationError>(err)) {
    if (operation->Is(ydb::Status::kUnauthorized)) {
      return server_errors::NewUnauthorizedError(
          fmt::format("failed to authorize user with error: {}", operation->Text()));
    }
    if (operation->Is(ydb::Status::kNotFound)) {
      return server_errors::NewNotFoundError(
          fmt::format("failed to find table with error: {}", operation->Text()));
    }
  }
  return err;
}

// Describes the table at `path`; nullopt when it cannot be described.
std::optional<TableListResponseTable> describe(const base::Context& ctx, ydb::Driver& driver,
                                               const std::string& database,
                                               const std::string& path) {
  // Filled only as the last step of a successful describe, so a run that fails partway leaves no
  // half-built table behind.
  std::optional<TableListResponseTable> table;
  operational_metrics::YdbTimer timer(operational_metrics::YdbOperation::kDescribe, ctx);
  base::Error err = driver.Table().Do(
      ctx, [&](const base::Context& op_ctx, ydb::TableSession& session) -> base::Error {
        auto description = session.DescribeTable(op_ctx, path);
        if (!description) {
          return base::Wrap(description.error(),
                            "driver_ydb Driver TableList DescribeTable failed");
        }
        // Columns starts as an empty list rather than unset: the loop below appends through it,
        // and a table without columns still answers with a list.
        TableListResponseTable described{.Name = description->name,
                                         .Scheme = SchemeOf(database, path, description->name),
                                         .Columns = std::vector<TableListResponseTableColumn>{}};
        for (const auto& column : description->columns) {
          described.Columns->push_back({.Name = column.name, .Type = column.TypeText()});
        }
        table = std::move(described);
        return {};
      });
  // The timer gets the error before it is dropped. The caller only sees that the table is missing,
  // not why.
  timer.Done(err);
  if (err) return std::nullopt;
  return table;
}

// The "database" field as sent: folder paths are cut relative to it.
std::string rawDatabase(const std::vector<zeduve::tools::types::FieldValue>& fields) {
  // The first field of that name counts. Without one the result is empty, and SchemeOf then takes
  // folders from the root of the path.
  auto found = std::find_if(fields.begin(), fields.end(),
                            [](const auto& field) { return field.Name == "database"; });
  return found == fields.end() ? std::string() : found->Value;
}

}  // namespace

// Cuts the database off the front of the path and the table's name off its end, then drops the
// slash left in front. For "local" and "/local/sales/2024/orders" the first cut leaves
// "/sales/2024/orders", the second "/sales/2024", and the result is "sales/2024".
std::string SchemeOf(std::string_view database, std::string_view path, std::string_view table) {
  // "local" names the same database as "/local".
  const bool relative = !database.empty() && database.front() != '/';
  // An empty database is a prefix of every path, so "/local/orders" then has the folder "local".
  const bool inside = relative ? path.starts_with('/') && path.substr(1).starts_with(database)
                               : path.starts_with(database);
  if (!inside) return {};
  // A relative name is one character shorter than what it matches, so the path's leading slash is
  // skipped as well: 5 + 1 characters for "local".
  std::string_view rest = path.substr(database.size() + (relative ? 1 : 0));
  // The name is cut only as a whole path part. In "/sales/old_orders" the character before
  // "orders" is an underscore, so nothing is removed. The size test comes first so that there is
  // such a character to look at.
  if (rest.size() > table.size() && rest.ends_with(table) &&
      rest[rest.size() - table.size() - 1] == '/') {
    rest.remove_suffix(table.size() + 1);
  }
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return std::string(rest);
}

std::vector<TableListResponseTable> DescribeTables(const base::Context& ctx, ydb::Driver& driver,
                                                   const std::string& database,
                                                   const std::vector<std::string>& paths,
                                                   size_t concurrency) {
  // One slot per path: each worker writes only to the slots it drew, so no lock is needed, and the
  // path order holds whichever describe ends first.
  std::vector<std::optional<TableListResponseTable>> described(paths.size());
  std::atomic<size_t> next{0};
  auto worker = [&] {
    // The shared counter hands each index to exactly one worker, and a slow table holds up only
    // the worker that drew it.
    for (size_t i = next++; i < paths.size(); i = next++) {
      described[i] = describe(ctx, driver, database, paths[i]);
    }
  };
  {
    // This thread is one of the workers.
    std::vector<std::jthread> helpers;
    // Counts from 1 because the calling thread works too: 3 paths with a concurrency of 8 start 2
    // helpers. With no paths, or a concurrency of 0, none is started.
    for (size_t i = 1; i < std::min(concurrency, paths.size()); ++i) helpers.emplace_back(worker);
    worker();
  }
  // Leaving the block above joined the helpers, so every slot has its final value here. Empty
  // slots are tables that could not be described.
  std::vector<TableListResponseTable> tables;
  for (auto& table : described) {
    if (table) tables.push_back(std::move(*table));
  }
  return tables;
}

base::Result<plugin_client::TableListResponse> UseCase::TableList(
    const base::Context& ctx, const plugin_client::TableListRequest& request) {
  const std::string database = rawDatabase(request.ConnectFields);
  // The list ends with the request: describing a large database one table after another can take
  // long, and a caller that gave up (or a service that stops) must not keep a thread on it.
  auto connection = service_->Connect(ctx, request.ConnectFields);
  if (!connection) return base::Fail(connection.error());
  // Has to outlive DescribeTables below, whose workers use this connection's driver. No callback
  // is given, so a failure to close is not reported.
  ScopedConnection scoped(*service_, std::move(*connection));

  // The rows are read inside the timed call, so the measured query includes fetching its result
  // and not just starting it.
  auto paths = TimedQuery(ctx, [&]() -> base::Result<std::vector<std::string>> {
    auto rows = scoped.db().Query(ctx, std::string(kTablePathsQuery));
    if (!rows) return base::Fail(rows.error());
    return ReadStrings(**rows);
  });
  // Only a failure of this statement is translated; an error from Connect is returned above as it
  // came.
  if (!paths)
    return base::Fail(base::Wrap(translate(paths.error()), "TableList failed sql ScanOne"));

  plugin_client::TableListResponse response;
  response.Rows = DescribeTables(ctx, scoped.driver(), database, *paths);
  // Counts the paths found, not the tables described: with 5 paths of which one cannot be
  // described, there are 4 rows and a total of 5.
  response.Total = static_cast<int64_t>(paths->size());
  return response;
}

// The check consists of opening a connection and giving it back; no statement is run here.
base::Error UseCase::CheckConnection(const base::Context& ctx,
                                     const plugin_client::ConnectRequest& request) {
  auto connection = service_->Connect(ctx, request.ConnectFields);
  if (!connection) {
    return base::Wrap(connection.error(), "module_use_case useCase CheckConnection Connect failed");
  }
  ScopedConnection scoped(*service_, std::move(*connection));
  // Released by hand so that a failure to close becomes the answer. The destructor releases again,
  // which does nothing by then.
  return base::Wrap(scoped.Release(),
                    "module_use_case useCase CheckConnection CloseConnect failed");
}

// Works from the request's fields alone, without going through Connect, so an answer does not show
// that the database can be reached.
plugin_client::GetDSNResponse UseCase::GetDsn(const plugin_client::GetDSNRequest& request) {
  return {.DSN = service_->GetDSN(request.ConnectFields)};
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
