// Column discovery: the columns of a query, learnt from a probe that returns no rows, or from the
// query itself when the server rejects the probe.
#include "internal/ruzovezu-vod/builder/dialect.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "internal/ruzovezu-vod/plugin-use-case/scoped_connection.h"
#include "internal/ruzovezu-vod/plugin-use-case/sql_reader.h"
#include "internal/ruzovezu-vod/plugin-use-case/timed.h"
#include "internal/ruzovezu-vod/plugin-use-case/values.h"
#include "zeduve/cache-connector/builder/sql/statement.h"
#include "zeduve/tools/server-errors/server_errors.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

namespace sql = zeduve::cache_connector::builder::sql;
using zeduve::tools::server_errors::NewBadRequestError;
using zeduve::tools::types::ColumnInfo;

// SELECT * FROM (query) t  WHERE 1 = 0: the query's columns without its rows.
base::Result<std::unique_ptr<ydb::Rows>> probe(const base::Context& ctx, ydb::Db& db,
                                               const std::string& subquery) {
  const sql::Select statement{
      .dialect = sql::GetDialect(builder::kDialectName),
      .columns = {sql::Literal("*")},
      .from = sql::Literal(subquery),
      .where = sql::Literal("1 = 0"),
  };
  auto text = statement.ToSQL();
  if (!text) return base::Fail(text.error());
  return db.Query(ctx, *text);
}

}  // namespace

base::Result<std::vector<ColumnInfo>> UseCase::getColumnsWrap(
    const base::Context& ctx, const std::vector<zeduve::tools::types::FieldValue>& connect_fields,
    const std::vector<zeduve::tools::types::FieldValue>& query_fields, bool exclude) {
  auto connection = service_->Connect(ctx, connect_fields);
  if (!connection) {
    return base::Fail(
        base::Wrap(connection.error(), "module_use_case useCase GetColumns Connect failed"));
  }
  ScopedConnection scoped(*service_, std::move(*connection), [&](const base::Error& err) {
    logger_->ErrorfWithCtx(
        ctx, "{}", base::Wrap(err, "plugin_use_case useCase GetColumns CloseConnect failed"));
  });
  const std::string query = service_->PrepareSql(query_fields);

  auto rows = TimedQuery(ctx, [&] { return probe(ctx, scoped.db(), service_->Subquery(query)); });
  const bool probed = rows.has_value();
  if (!rows) {
    logger_->ErrorfWithCtx(
        ctx, "plugin_use_case useCase GetColumns withWrap failed: {}",
        NewBadRequestError("module_use_case useCase getColumnsWithWrap QueryContext failed",
                           rows.error()));
    // The query itself runs, but only the description of its result is read: closing the rows
    // below cancels it before any row is fetched.
    rows = TimedQuery(ctx, [&] { return scoped.db().Query(ctx, query); });
    if (!rows) {
      return base::Fail(base::Wrap(
          NewBadRequestError("module_use_case useCase getColumns Rows failed", rows.error()),
          "module_use_case useCase GetColumns getColumns failed"));
    }
  }

  std::vector<ColumnInfo> columns;
  for (const ydb::Column& column : (*rows)->ColumnInfo()) {
    const std::string type(UnwrapTypeText(column.type->Text()));
    if (exclude && service_->ExcludeType(type)) continue;
    columns.push_back({.Name = column.name,
                       .Path = column.name,
                       .Type = type,
                       .BaseType = service_->DetectBaseType(type)});
  }
  // The probe selects no row: read to its end, its session stays with the connection.
  if (probed) FinishStatement(**rows);
  return columns;
}

base::Result<plugin_client::GetColumnsResponse> UseCase::GetColumns(
    const base::Context& ctx, const plugin_client::GetColumnsRequest& request) {
  auto columns = getColumnsWrap(ctx, request.ConnectFields, request.QueryFields, true);
  if (!columns) return base::Fail(columns.error());
  plugin_client::GetColumnsResponse response;
  if (!columns->empty()) response.Columns = std::move(*columns);
  return response;
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
