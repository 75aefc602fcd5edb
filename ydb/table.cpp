#include "ydb/table.h"

#include "ydb/detail.h"
#include "ydb/query.h"

namespace ydb {
namespace {

using base::Error;
using detail::Call;
using detail::DriverCore;

using detail::kCleanupTimeout;

// Sessions kept between operations: enough for a few operations at once.
constexpr size_t kMaxIdleSessions = 8;

// Runs one unary table-service call and unpacks its operation's result into `result` (when
// given).
template <class Request, class Response, class Result>
Error unary(DriverCore& core, const base::Context& ctx,
            grpc::Status (Ydb::Table::V1::TableService::Stub::*method)(grpc::ClientContext*,
                                                                       const Request&, Response*),
            Request& request, Result* result) {
  detail::FillOperationParams(core, ctx, request.mutable_operation_params());
  Call call(core, ctx);
  if (auto err = call.Start()) return err;
  Response response;
  if (auto err = call.Finish(((*core.table).*method)(call.get(), request, &response))) return err;
  if (auto err = core.Note(detail::OperationFailure(response.operation()))) return err;
  if (result && !response.operation().result().UnpackTo(result)) {
    return base::Errorf("ydb: unexpected operation result {}",
                        response.operation().result().type_url());
  }
  return {};
}

class TableSessionImpl final : public TableSession {
 public:
  TableSessionImpl(std::shared_ptr<DriverCore> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {}
  ~TableSessionImpl() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
    // As for query sessions: cleanup, left to the server's idle timeout when it fails.
    (void)Close(ctx);
    cancel();
  }

  const std::string& id() const override { return id_; }

  base::Result<TableDescription> DescribeTable(const base::Context& ctx,
                                               const std::string& path) override {
    Ydb::Table::DescribeTableRequest request;
    request.set_session_id(id_);
    request.set_path(path.starts_with("/") ? path : core_->address.database + "/" + path);
    Ydb::Table::DescribeTableResult result;
    if (auto err = unary(*core_, ctx, &Ydb::Table::V1::TableService::Stub::DescribeTable, request,
                         &result)) {
      return base::Fail(err);
    }
    TableDescription out;
    out.name = result.self().name();
    for (const auto& c : result.columns()) {
      out.columns.push_back(TableColumn{c.name(), detail::TypeFromProto(c.type())});
    }
    out.primary_key.assign(result.primary_key().begin(), result.primary_key().end());
    return out;
  }

  Error Close(const base::Context& ctx) override {
    base::MutexLock lock(mu_);
    if (closed_ || core_->closed) return {};
    closed_ = true;
    Ydb::Table::DeleteSessionRequest request;
    request.set_session_id(id_);
    return unary(*core_, ctx, &Ydb::Table::V1::TableService::Stub::DeleteSession, request,
                 static_cast<Ydb::Table::DeleteSessionResponse*>(nullptr));
  }

 private:
  std::shared_ptr<DriverCore> core_;
  const std::string id_;
  base::Mutex mu_;  // also serialises `Close`
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<TableSession>> TableClient::CreateSession(const base::Context& ctx) {
  Ydb::Table::CreateSessionRequest request;
  Ydb::Table::CreateSessionResult result;
  if (auto err = unary(*core_, ctx, &Ydb::Table::V1::TableService::Stub::CreateSession, request,
                       &result)) {
    return base::Fail(err);
  }
  return std::unique_ptr<TableSession>(new TableSessionImpl(core_, result.session_id()));
}

TableClient::~TableClient() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
  (void)CloseIdle(ctx);
  cancel();
}

base::Error TableClient::Do(const base::Context& ctx, const TableOperation& op,
                            const RetryOptions& options) {
  auto take = [this](const base::Context& c) -> base::Result<std::unique_ptr<TableSession>> {
    {
      base::MutexLock lock(mu_);
      if (!idle_.empty()) {
        auto session = std::move(idle_.back());
        idle_.pop_back();
        return session;
      }
    }
    return CreateSession(c);
  };
  auto keep = [this](std::unique_ptr<TableSession> session) -> std::unique_ptr<TableSession> {
    base::MutexLock lock(mu_);
    if (core_->closed || idle_.size() >= kMaxIdleSessions) return session;
    idle_.push_back(std::move(session));
    return nullptr;
  };
  return detail::DoWithSession<TableSession>(ctx, options, take, op, keep);
}

base::Error TableClient::CloseIdle(const base::Context& ctx) {
  std::vector<std::unique_ptr<TableSession>> sessions;
  {
    base::MutexLock lock(mu_);
    sessions.swap(idle_);
  }
  base::Error first;
  for (auto& session : sessions) {
    if (base::Error err = session->Close(ctx); err && !first) first = err;
  }
  return first;
}

}  // namespace ydb
