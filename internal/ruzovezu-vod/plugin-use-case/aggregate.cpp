// Aggregate queries described as rule groups, rendered in the "ydb" dialect and run over a
// connection of their own.
#include "zeduve/cache-connector/builder/aggregate.h"

#include "internal/ruzovezu-vod/builder/dialect.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "internal/ruzovezu-vod/plugin-use-case/row_encoder.h"
#include "internal/ruzovezu-vod/plugin-use-case/scoped_connection.h"
#include "internal/ruzovezu-vod/plugin-use-case/sql_reader.h"
#include "internal/ruzovezu-vod/plugin-use-case/timed.h"
#include "internal/ruzovezu-vod/plugin-use-case/values.h"
#include "zeduve/cache-connector/common/rule.h"
#include "zeduve/tools/server-errors/server_errors.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

namespace builder_lib = zeduve::cache_connector::builder;
namespace common = zeduve::cache_connector::common;

// The rules are taken by value because the table paths are collapsed in place; the request's own
// group stays untouched. Collapsing has to come before the conversion, which reads the collapsed
// rules.
std::vector<common::Rule> collapsedRules(std::vector<types::Rule> rules) {
  builder::CollapseTablePaths(rules);
  return common::ReqRuleGroupToRuleGroup(rules);
}

using Build =
    base::Result<builder_lib::sql::Select> (*)(std::string_view, const std::vector<common::Rule>&,
                                               const std::vector<builder_lib::BuildOption>&);

// The SQL text of the rule group. A group that cannot be built or rendered is the request's
// fault: the answer is a bad request that says why.
base::Result<std::string> render(Build build, const std::vector<types::Rule>& rule_group,
                                 std::string_view failed) {
  auto statement = build(builder::kDialectName, collapsedRules(rule_group), {});
  // A failed build is passed on as a failed text, so the one check below covers both steps.
  auto text = statement ? statement->ToSQL() : base::Fail(statement.error());
  if (!text) {
    // The inner error turns the builder's text into the message of the bad request; the outer wrap
    // adds which operation failed.
    return base::Fail(
        base::Wrap(zeduve::tools::server_errors::NewBadRequestError(text.error().Text()),
                   std::string(failed)));
  }
  return text;
}

}  // namespace

base::Result<plugin_client::GetAggregateResponse> UseCase::Aggregate(
    const base::Context& ctx, const plugin_client::GetAggregateRequest& request) {
  // Rendering comes before connecting, so a group that cannot be rendered is refused without
  // taking a connection.
  auto text = render(&builder_lib::BuildAggregate, request.rule_group,
                     "plugin_use_case useCase Aggregate ToSQL failed");
  if (!text) return base::Fail(text.error());
  auto connection = service_->Connect(ctx, request.ConnectFields);
  if (!connection) return base::Fail(connection.error());
  // From here on the connection is given back on each way out, including the early returns.
  ScopedConnection scoped(*service_, std::move(*connection));

  // The rows are read inside the timed call, so the measured time covers the reading as well as
  // the query. The result also ends with the lambda, before the connection it came from is given
  // back.
  auto rows = TimedQuery(ctx, [&]() -> base::Result<std::optional<types::JsonRows>> {
    auto result = scoped.db().Query(ctx, *text);
    if (!result) return base::Fail(result.error());
    // The encoder is built from the columns of this very result, since an aggregate's columns are
    // known only once the query has been answered.
    return ReadJsonRows(ctx, **result, RowEncoder::ForAggregate((*result)->ColumnInfo()));
  });
  if (!rows) return base::Fail(rows.error());
  // No rows are written as null, as the row preview writes them.
  return plugin_client::GetAggregateResponse{.Rows = std::move(*rows)};
}

base::Result<plugin_client::CountAggregateResponse> UseCase::CountAggregate(
    const base::Context& ctx, const plugin_client::CountAggregateRequest& request) {
  // Here the connection comes first, the reverse of Aggregate: when the connection and the rule
  // group are both bad, the caller sees the connection error.
  auto connection = service_->Connect(ctx, request.ConnectFields);
  if (!connection) return base::Fail(connection.error());
  ScopedConnection scoped(*service_, std::move(*connection));
  auto text = render(&builder_lib::BuildAggregateCount, request.rule_group,
                     "plugin_use_case useCase CountAggregate ToSQL failed");
  if (!text) return base::Fail(text.error());

  // The count comes back as a single number, so no encoder is needed; a failure to read it is
  // reported like a failed query.
  auto total = TimedQuery(ctx, [&]() -> base::Result<int64_t> {
    auto rows = scoped.db().Query(ctx, *text);
    if (!rows) return base::Fail(rows.error());
    return ReadInt64(**rows);
  });
  if (!total) return base::Fail(total.error());
  return plugin_client::CountAggregateResponse{.Total = *total};
}

std::vector<std::string> UseCase::AggregateFuncsImplemented() {
  // A fixed list that does not follow the builder by itself: a change to the functions the dialect
  // can render has to be repeated here.
  return {"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT", "COUNT_DISTINCT", "MEDIAN"};
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
