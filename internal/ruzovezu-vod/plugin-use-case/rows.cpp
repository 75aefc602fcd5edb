// The row preview: one page of a query's result, optionally sorted by one column, with the
// total number of rows of the query.
#include <optional>
#include <thread>

#include "internal/ruzovezu-vod/builder/dialect.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "internal/ruzovezu-vod/plugin-use-case/row_encoder.h"
#include "internal/ruzovezu-vod/plugin-use-case/scoped_connection.h"
#include "internal/ruzovezu-vod/plugin-use-case/sql_reader.h"
#include "internal/ruzovezu-vod/plugin-use-case/timed.h"
#include "internal/ruzovezu-vod/plugin-use-case/values.h"
#include "zeduve/cache-connector/builder/sql/statement.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

namespace sql = zeduve::cache_connector::builder::sql;

// SELECT * FROM (query) t  ORDER BY `column` ASC|DESC LIMIT n OFFSET m. The request's signed
// limit and offset are taken bit for bit as unsigned: -1 asks for every row.
base::Result<std::string> pageStatement(const std::string& subquery,
                                        const plugin_client::GetRowsRequest& request) {
  sql::Select page{
      .dialect = sql::GetDialect(builder::kDialectName),
      .from = sql::Literal(subquery),
      .limit = static_cast<uint64_t>(request.Limit),
      .offset = static_cast<uint64_t>(request.Offset),
  };
  if (!request.OrderBy.empty()) {
    page.order_by.push_back({.expr = sql::ParseColumnRef(request.OrderBy),
                             .ascending = request.SortOrder != types::SortOrderDesc});
  }
  return page.ToSQL();
}

// SELECT COUNT(*) FROM (query) t : the rows of the query, whatever the page.
base::Result<std::string> totalStatement(const std::string& subquery) {
  const sql::Select total{
      .dialect = sql::GetDialect(builder::kDialectName),
      .columns = {sql::Func("COUNT", {sql::Literal("*")})},
      .from = sql::Literal(subquery),
  };
  return total.ToSQL();
}

}  // namespace

base::Result<plugin_client::GetRowsResponse> UseCase::GetRows(
    const base::Context& ctx, const plugin_client::GetRowsRequest& request) {
  auto connection = service_->Connect(ctx, request.ConnectFields);
  if (!connection) {
    return base::Fail(
        base::Wrap(connection.error(), "plugin_use_case useCase GetRows Connect failed"));
  }
  ScopedConnection scoped(*service_, std::move(*connection), [&](const base::Error& err) {
    logger_->ErrorfWithCtx(ctx, "{}",
                           base::Wrap(err, "plugin_use_case useCase GetRows CloseConnect failed"));
  });
  const std::string subquery = service_->Subquery(service_->PrepareSql(request.QueryFields));

  // The rows are written as JSON as they are read: the page is held as its answer's text, never
  // as values.
  auto read_page = [&]() -> base::Result<std::optional<types::JsonRows>> {
    auto text = pageStatement(subquery, request);
    if (!text)
      return base::Fail(base::Wrap(text.error(), "module_use_case useCase getRows failed"));
    auto rows = scoped.db().Query(ctx, *text);
    if (!rows) {
      return base::Fail(base::Wrap(rows.error(), "plugin_use_case useCase getRows Find failed"));
    }
    const RowEncoder encoder =
        RowEncoder::ForPage((*rows)->ColumnInfo(),
                            [this](std::string_view type) { return service_->ExcludeType(type); });
    auto page = ReadJsonRows(ctx, **rows, encoder);
    if (!page && !ctx.Done()) {
      return base::Fail(
          base::Wrap(base::Wrap(page.error(), "plugin_use_case useCase mapScan rows.Err failed"),
                     "plugin_use_case useCase getRows mapScan failed"));
    }
    return page;
  };
  auto count_rows = [&](const base::Context& count_ctx) -> base::Result<int64_t> {
    auto text = totalStatement(subquery);
    if (!text)
      return base::Fail(base::Wrap(text.error(), "module_use_case useCase getTotal failed"));
    auto rows = scoped.db().Query(count_ctx, *text);
    if (!rows) return base::Fail(rows.error());
    return ReadInt64(**rows);
  };

  // The total is counted on a second session of the connection while the page is read: the
  // request waits for the slower statement, not for both. The page's failure is the request's and
  // ends the count; the count's failure counts only once the page is there.
  auto [count_ctx, stop_count] = base::WithCancel(ctx);
  std::optional<base::Result<int64_t>> total;
  std::jthread counting([&, count_ctx = count_ctx] {
    // What escapes a request's own thread answers 500; here it fails the count instead.
    try {
      total.emplace(TimedQuery(count_ctx, [&] { return count_rows(count_ctx); }));
    } catch (const std::exception& panic) {
      total.emplace(base::Fail(base::Errorf("panic: {}", panic.what())));
    }
  });
  auto page = TimedQuery(ctx, read_page);
  if (!page) stop_count();
  counting.join();
  if (!page) {
    return base::Fail(base::Wrap(page.error(), "plugin_use_case useCase GetRows getRows failed"));
  }
  if (!*total) {
    return base::Fail(
        base::Wrap(total->error(), "plugin_use_case useCase GetRows getTotal failed"));
  }

  return plugin_client::GetRowsResponse{.Rows = std::move(*page), .Total = **total};
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
