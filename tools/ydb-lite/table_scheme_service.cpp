/*
 * Answers the unary table and scheme calls from the shared ServiceState. Each handler first runs
 * the common call check, then works on the session registry or the engine, and packs its outcome
 * into the response's Operation. Failures travel there too: the gRPC status is OK on every path,
 * so a client has to read the operation's status. Queries run through a sink that gathers streamed
 * parts into whole result sets. Folders are not stored anywhere; listing and describing derive
 * them from the table paths on each call.
 */
#include <algorithm>
#include <set>

#include "tools/ydb-lite/services.h"
#include "tools/ydb-lite/values.h"

namespace tools::ydb_lite {
namespace {

// Collects all parts into whole result sets, for the unary table-service calls.
class CollectingSink final : public ResultSink {
 public:
  // Merges a part into the set at `index`, first adding empty sets up to it: index 2 on an empty
  // sink makes three sets. Columns are taken from the first part that has them, and later parts
  // add only their rows, in order of arrival.
  bool OnPart(int64_t index, Ydb::ResultSet&& part) override {
    while (static_cast<int64_t>(sets.size()) <= index) sets.emplace_back();
    Ydb::ResultSet& set = sets[index];
    if (set.columns_size() == 0) *set.mutable_columns() = std::move(*part.mutable_columns());
    for (auto& row : *part.mutable_rows()) *set.add_rows() = std::move(row);
    return true;
  }
  std::vector<Ydb::ResultSet> sets;
};

// "shop/orders" gives "orders" and "/local" gives "local"; a path without a slash comes back
// whole.
std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Request paths may be absolute ("/local/shop") or relative to the database; "" is the root.
std::string relativePath(const std::string& path, const std::string& database) {
  // The database's own path, "/" and "" all mean the root, which callers recognise by the empty
  // result.
  if (path == database || path.empty() || path == "/") return "";
  // Trailing slashes go, so "shop/" and "shop" name the same thing and callers can append one "/"
  // to build a prefix.
  std::string p = NormalizePath(path, database);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Runs the common check; on true the response already holds the error, and the handler must return
// at once without touching it further.
template <typename Response>
bool rejected(grpc::ServerContext* context, const ServiceState& state, Response* response) {
  auto check = CheckCall(*context, state);
  if (check.ok()) return false;
  SetOperation(response->mutable_operation(), check.status, check.message);
  return true;
}

}  // namespace

grpc::Status TableService::CreateSession(grpc::ServerContext* context,
                                         const Ydb::Table::CreateSessionRequest*,
                                         Ydb::Table::CreateSessionResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  // A nonzero fault setting is itself the status to answer with. It is tested before Create(), so
  // a refused call leaves no session behind.
  if (int refuse = state_.options.faults.refuse_sessions_status; refuse != 0) {
    SetOperation(response->mutable_operation(), refuse, "injected refusal of new sessions");
    return grpc::Status::OK;
  }
  Ydb::Table::CreateSessionResult result;
  // Ids from this registry are unknown to the query service, which has its own.
  result.set_session_id(state_.table_sessions.Create()->id);
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

grpc::Status TableService::DeleteSession(grpc::ServerContext* context,
                                         const Ydb::Table::DeleteSessionRequest* request,
                                         Ydb::Table::DeleteSessionResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  // Close() forgets the session, so deleting the same id twice gives BAD_SESSION the second time.
  bool known = state_.table_sessions.Close(request->session_id());
  SetOperation(response->mutable_operation(),
               known ? Ydb::StatusIds::SUCCESS : Ydb::StatusIds::BAD_SESSION,
               known ? "" : "session not found");
  return grpc::Status::OK;
}

grpc::Status TableService::KeepAlive(grpc::ServerContext* context,
                                     const Ydb::Table::KeepAliveRequest* request,
                                     Ydb::Table::KeepAliveResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  // Only a lookup: the call changes nothing in the session, and a known one is reported as ready
  // even if it is in use.
  if (!state_.table_sessions.Find(request->session_id())) {
    SetOperation(response->mutable_operation(), Ydb::StatusIds::BAD_SESSION, "session not found");
    return grpc::Status::OK;
  }
  Ydb::Table::KeepAliveResult result;
  result.set_session_status(Ydb::Table::KeepAliveResult::SESSION_STATUS_READY);
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

grpc::Status TableService::DescribeTable(grpc::ServerContext* context,
                                         const Ydb::Table::DescribeTableRequest* request,
                                         Ydb::Table::DescribeTableResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  const std::string path = relativePath(request->path(), state_.options.database);
  auto table = state_.engine->FindTable(path);
  const auto& undescribable = state_.options.faults.undescribable;
  // The partition statistics table and the paths listed in the fault options are reported exactly
  // like missing tables. The list is compared with the relative path, so its entries must be
  // written as relativePath() returns them, not as absolute paths.
  if (!table || path == kPartitionStatsPath ||
      std::find(undescribable.begin(), undescribable.end(), path) != undescribable.end()) {
    SetOperation(response->mutable_operation(), Ydb::StatusIds::SCHEME_ERROR,
                 "Path not found: " + request->path());
    return grpc::Status::OK;
  }
  Ydb::Table::DescribeTableResult result;
  result.mutable_self()->set_name(lastComponent(table->path));
  result.mutable_self()->set_owner("root");
  result.mutable_self()->set_type(Ydb::Scheme::Entry::TABLE);
  for (const auto& column : table->columns) {
    auto* meta = result.add_columns();
    meta->set_name(column.name);
    ToProto(column.type, meta->mutable_type());
    // Nullability is told twice, by the optional type and by this flag; both come from
    // `column.type`, so they cannot disagree.
    meta->set_not_null(!column.type.optional);
  }
  for (const auto& key : table->primary_key) result.add_primary_key(key);
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

grpc::Status TableService::ExecuteDataQuery(grpc::ServerContext* context,
                                            const Ydb::Table::ExecuteDataQueryRequest* request,
                                            Ydb::Table::ExecuteDataQueryResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  if (!state_.table_sessions.Find(request->session_id())) {
    SetOperation(response->mutable_operation(), Ydb::StatusIds::BAD_SESSION, "session not found");
    return grpc::Status::OK;
  }
  // The query is either text or the id of a prepared one; only text is accepted.
  if (!request->query().has_yql_text()) {
    SetOperation(response->mutable_operation(), Ydb::StatusIds::BAD_REQUEST,
                 "prepared queries are not supported");
    return grpc::Status::OK;
  }
  // Recorded only after the checks above, so refused calls leave no text, while a query that then
  // fails in the engine does.
  state_.RecordQueryText(request->query().yql_text());
  CollectingSink sink;
  auto error = state_.engine->Execute(request->query().yql_text(), request->parameters(), sink,
                                      state_.options.rows_per_part);
  // Parts gathered before the error are dropped with the sink, so a client gets either the full
  // result or only the error.
  if (error) {
    SetOperation(response->mutable_operation(), error->status, error->message);
    return grpc::Status::OK;
  }
  Ydb::Table::ExecuteQueryResult result;
  for (auto& set : sink.sets) *result.add_result_sets() = std::move(set);
  // An id is returned only when the request opens a transaction and does not commit it in the same
  // call. The atomic increment gives concurrent calls different ids; a counter at 0 yields
  // "ydb-lite-tx-1".
  if (request->tx_control().has_begin_tx() && !request->tx_control().commit_tx()) {
    result.mutable_tx_meta()->set_id("ydb-lite-tx-" + std::to_string(++state_.transactions));
  }
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

grpc::Status TableService::ExecuteSchemeQuery(grpc::ServerContext* context,
                                              const Ydb::Table::ExecuteSchemeQueryRequest* request,
                                              Ydb::Table::ExecuteSchemeQueryResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  state_.RecordQueryText(request->yql_text());
  // Execute() needs a sink, but this response has no place for rows, so whatever arrives is
  // discarded.
  CollectingSink sink;
  auto error = state_.engine->Execute(request->yql_text(), {}, sink, state_.options.rows_per_part);
  SetOperation(response->mutable_operation(), error ? error->status : Ydb::StatusIds::SUCCESS,
               error ? error->message : "");
  return grpc::Status::OK;
}

grpc::Status SchemeService::ListDirectory(grpc::ServerContext* context,
                                          const Ydb::Scheme::ListDirectoryRequest* request,
                                          Ydb::Scheme::ListDirectoryResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  const std::string dir = relativePath(request->path(), state_.options.database);
  // The slash keeps "shop" from matching "shopping/cart". For the root the prefix is empty and
  // every table path matches.
  const std::string prefix = dir.empty() ? "" : dir + "/";
  std::map<std::string, bool> children;  // name -> is a table
  bool is_table = false;
  for (const auto& path : state_.engine->ListTables()) {
    // Remembered only to word the error below: a table without anything beneath it is not a
    // directory.
    if (path == dir) is_table = true;
    if (path.compare(0, prefix.size(), prefix) != 0 || path.size() == prefix.size()) continue;
    std::string rest = path.substr(prefix.size());
    auto slash = rest.find('/');
    // Keeps the first component after the prefix. Listing "shop" with tables "shop/orders" and
    // "shop/eu/stock" gives "orders" as a table and "eu" as a folder. Several tables under "eu"
    // collapse into one entry, and the `|=` keeps a name marked as a table if it is also a folder,
    // whatever the order of the paths.
    children[rest.substr(0, slash)] |= slash == std::string::npos;
  }
  // A folder exists only through the tables under it, so one without children is an error. The
  // root is exempt: an empty database still lists successfully.
  if (!dir.empty() && children.empty()) {
    SetOperation(response->mutable_operation(), Ydb::StatusIds::SCHEME_ERROR,
                 is_table ? "Path is not a directory: " + request->path()
                          : "Path not found: " + request->path());
    return grpc::Status::OK;
  }
  Ydb::Scheme::ListDirectoryResult result;
  // The root has no component of its own and takes the database's: "/local" is shown as "local".
  result.mutable_self()->set_name(dir.empty() ? lastComponent(state_.options.database)
                                              : lastComponent(dir));
  result.mutable_self()->set_owner("root");
  result.mutable_self()->set_type(dir.empty() ? Ydb::Scheme::Entry::DATABASE
                                              : Ydb::Scheme::Entry::DIRECTORY);
  // The map is sorted, so children come out in name order however the engine lists its tables.
  for (const auto& [name, table] : children) {
    auto* child = result.add_children();
    child->set_name(name);
    child->set_owner("root");
    child->set_type(table ? Ydb::Scheme::Entry::TABLE : Ydb::Scheme::Entry::DIRECTORY);
  }
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

grpc::Status SchemeService::DescribePath(grpc::ServerContext* context,
                                         const Ydb::Scheme::DescribePathRequest* request,
                                         Ydb::Scheme::DescribePathResponse* response) {
  if (rejected(context, state_, response)) return grpc::Status::OK;
  const std::string path = relativePath(request->path(), state_.options.database);
  Ydb::Scheme::DescribePathResult result;
  result.mutable_self()->set_owner("root");
  // The root is answered without asking the engine, so it exists even when there are no tables.
  if (path.empty()) {
    result.mutable_self()->set_name(lastComponent(state_.options.database));
    result.mutable_self()->set_type(Ydb::Scheme::Entry::DATABASE);
  } else if (state_.engine->FindTable(path) && path != kPartitionStatsPath) {
    // Tables are tried before folders, so a path that is both is described as a table. The
    // partition statistics path skips this branch and is not found unless some table lies beneath
    // it.
    result.mutable_self()->set_name(lastComponent(path));
    result.mutable_self()->set_type(Ydb::Scheme::Entry::TABLE);
  } else {
    bool directory = false;
    for (const auto& table : state_.engine->ListTables()) {
      // Comparing one character more than the path includes the slash: "shop" is a folder if
      // "shop/orders" exists, but not because of "shopping" or a table named just "shop".
      directory = directory || table.compare(0, path.size() + 1, path + "/") == 0;
    }
    if (!directory) {
      SetOperation(response->mutable_operation(), Ydb::StatusIds::SCHEME_ERROR,
                   "Path not found: " + request->path());
      return grpc::Status::OK;
    }
    result.mutable_self()->set_name(lastComponent(path));
    result.mutable_self()->set_type(Ydb::Scheme::Entry::DIRECTORY);
  }
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

// Folders exist as prefixes of table paths; creating one is accepted and changes nothing.
grpc::Status SchemeService::MakeDirectory(grpc::ServerContext* context,
                                          const Ydb::Scheme::MakeDirectoryRequest*,
                                          Ydb::Scheme::MakeDirectoryResponse* response) {
  // The call check still applies. After a success the new path is not yet visible: ListDirectory
  // and DescribePath find it once a table exists beneath it.
  if (rejected(context, state_, response)) return grpc::Status::OK;
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "");
  return grpc::Status::OK;
}

}  // namespace tools::ydb_lite
