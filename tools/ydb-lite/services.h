// The gRPC services of ydb-lite and the state they share. Internal to ydb-lite.
#pragma once

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "protos/ydb_issue_message.pb.h"
#include "protos/ydb_operation.pb.h"
#include "tools/ydb-lite/auth.h"
#include "tools/ydb-lite/engine.h"
#include "tools/ydb-lite/server.h"
#include "ydb_auth_v1.grpc.pb.h"
#include "ydb_discovery_v1.grpc.pb.h"
#include "ydb_query_v1.grpc.pb.h"
#include "ydb_scheme_v1.grpc.pb.h"
#include "ydb_table_v1.grpc.pb.h"

namespace tools::ydb_lite {

struct Session {
  std::string id;
  std::atomic<bool> attached{false};  // changed under SessionRegistry's mutex
  std::atomic<bool> closed{false};
  std::atomic<bool> busy{false};
};

// Sessions of one service. Attach streams wait on the registry until their session closes.
class SessionRegistry {
 public:
  // Told "session opened" or "session closed" after each change, outside the registry's lock.
  using Observer = std::function<void(const char* event)>;

  explicit SessionRegistry(uint32_t node_id) : node_id_(node_id) {}
  // Set before the server starts; not changed while it serves.
  void SetObserver(Observer observer) { observer_ = std::move(observer); }

  std::shared_ptr<Session> Create();
  std::shared_ptr<Session> Find(const std::string& id) const;
  // Marks the session closed and forgets it; false when unknown.
  bool Close(const std::string& id);
  void CloseAll();
  // How many sessions are open.
  size_t Open() const;
  // Marks `session` attached; false when it already is (or closed).
  bool Attach(const std::shared_ptr<Session>& session);
  // Blocks until the session closes, `cancelled` returns true or the registry shuts down;
  // re-checks `cancelled` at least every 100 ms.
  void WaitClosed(const std::shared_ptr<Session>& session, const std::function<bool()>& cancelled);

 private:
  void notify(const char* event) const {
    if (observer_) observer_(event);
  }

  uint32_t node_id_;
  Observer observer_;
  mutable base::Mutex mutex_;
  base::CondVar changed_;  // a session closed, or the registry shut down
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mutex_);
  bool shut_down_ GUARDED_BY(mutex_) = false;
};

struct ServiceState {
  ServiceState(const ServerOptions& o, std::unique_ptr<Engine> e)
      : options(o),
        engine(std::move(e)),
        auth(o.users, o.tokens, o.token_lifetime, o.database),
        query_sessions(o.node_id),
        table_sessions(o.node_id) {
    if (options.log_queries) {
      query_sessions.SetObserver([this](const char* event) { LogState(event); });
      table_sessions.SetObserver([this](const char* event) { LogState(event); });
    }
  }

  // With --log-queries: one line on standard error with `event` and what is open at that
  // moment, so that tests see from outside whether a client left sessions or queries behind.
  void LogState(const std::string& event) const;
  // With --log-query-text and --query-log: the text of a query as it arrives.
  void RecordQueryText(const std::string& text) const;
  // --query-log, opened for appending by the server; -1 without one.
  int query_log_fd = -1;
  ~ServiceState() {
    if (query_log_fd >= 0) ::close(query_log_fd);
  }
  // Guards no data: it makes reading the state and printing it one step, so that the last line
  // printed is the current state: with two changes racing, the later line could otherwise show
  // the older one.
  mutable base::Mutex log_mutex;

  ServerOptions options;
  std::unique_ptr<Engine> engine;
  TokenAuthority auth;
  SessionRegistry query_sessions;
  SessionRegistry table_sessions;
  std::atomic<int> port{0};
  std::atomic<int64_t> failed_queries{0};
  std::atomic<int64_t> transactions{0};
  std::atomic<int64_t> running_queries{0};  // ExecuteQuery calls not yet ended
};

// Outcome of the checks every call but Login goes through.
struct CallCheck {
  int status = 400000;
  std::string message;
  std::string user;
  bool ok() const { return status == 400000; }
};

// Checks the database header against the served database and, when authentication is on,
// the token header.
CallCheck CheckCall(const grpc::ServerContext& context, const ServiceState& state);

void AddIssue(google::protobuf::RepeatedPtrField<Ydb::Issue::IssueMessage>* issues,
              const std::string& message);

// Fills an Operation: ready, status, an issue when `message` is not empty, and `result`.
void SetOperation(Ydb::Operations::Operation* operation, int status, const std::string& message,
                  const google::protobuf::Message* result = nullptr);

class DiscoveryService final : public Ydb::Discovery::V1::DiscoveryService::Service {
 public:
  explicit DiscoveryService(ServiceState& state) : state_(state) {}
  grpc::Status ListEndpoints(grpc::ServerContext* context,
                             const Ydb::Discovery::ListEndpointsRequest* request,
                             Ydb::Discovery::ListEndpointsResponse* response) override;
  grpc::Status WhoAmI(grpc::ServerContext* context, const Ydb::Discovery::WhoAmIRequest* request,
                      Ydb::Discovery::WhoAmIResponse* response) override;

 private:
  ServiceState& state_;
};

class AuthService final : public Ydb::Auth::V1::AuthService::Service {
 public:
  explicit AuthService(ServiceState& state) : state_(state) {}
  grpc::Status Login(grpc::ServerContext* context, const Ydb::Auth::LoginRequest* request,
                     Ydb::Auth::LoginResponse* response) override;

 private:
  ServiceState& state_;
};

class QueryService final : public Ydb::Query::V1::QueryService::Service {
 public:
  explicit QueryService(ServiceState& state) : state_(state) {}
  grpc::Status CreateSession(grpc::ServerContext* context,
                             const Ydb::Query::CreateSessionRequest* request,
                             Ydb::Query::CreateSessionResponse* response) override;
  grpc::Status DeleteSession(grpc::ServerContext* context,
                             const Ydb::Query::DeleteSessionRequest* request,
                             Ydb::Query::DeleteSessionResponse* response) override;
  grpc::Status AttachSession(grpc::ServerContext* context,
                             const Ydb::Query::AttachSessionRequest* request,
                             grpc::ServerWriter<Ydb::Query::SessionState>* writer) override;
  grpc::Status BeginTransaction(grpc::ServerContext* context,
                                const Ydb::Query::BeginTransactionRequest* request,
                                Ydb::Query::BeginTransactionResponse* response) override;
  grpc::Status CommitTransaction(grpc::ServerContext* context,
                                 const Ydb::Query::CommitTransactionRequest* request,
                                 Ydb::Query::CommitTransactionResponse* response) override;
  grpc::Status RollbackTransaction(grpc::ServerContext* context,
                                   const Ydb::Query::RollbackTransactionRequest* request,
                                   Ydb::Query::RollbackTransactionResponse* response) override;
  grpc::Status ExecuteQuery(
      grpc::ServerContext* context, const Ydb::Query::ExecuteQueryRequest* request,
      grpc::ServerWriter<Ydb::Query::ExecuteQueryResponsePart>* writer) override;

 private:
  ServiceState& state_;
};

class TableService final : public Ydb::Table::V1::TableService::Service {
 public:
  explicit TableService(ServiceState& state) : state_(state) {}
  grpc::Status CreateSession(grpc::ServerContext* context,
                             const Ydb::Table::CreateSessionRequest* request,
                             Ydb::Table::CreateSessionResponse* response) override;
  grpc::Status DeleteSession(grpc::ServerContext* context,
                             const Ydb::Table::DeleteSessionRequest* request,
                             Ydb::Table::DeleteSessionResponse* response) override;
  grpc::Status KeepAlive(grpc::ServerContext* context, const Ydb::Table::KeepAliveRequest* request,
                         Ydb::Table::KeepAliveResponse* response) override;
  grpc::Status DescribeTable(grpc::ServerContext* context,
                             const Ydb::Table::DescribeTableRequest* request,
                             Ydb::Table::DescribeTableResponse* response) override;
  grpc::Status ExecuteDataQuery(grpc::ServerContext* context,
                                const Ydb::Table::ExecuteDataQueryRequest* request,
                                Ydb::Table::ExecuteDataQueryResponse* response) override;
  grpc::Status ExecuteSchemeQuery(grpc::ServerContext* context,
                                  const Ydb::Table::ExecuteSchemeQueryRequest* request,
                                  Ydb::Table::ExecuteSchemeQueryResponse* response) override;

 private:
  ServiceState& state_;
};

class SchemeService final : public Ydb::Scheme::V1::SchemeService::Service {
 public:
  explicit SchemeService(ServiceState& state) : state_(state) {}
  grpc::Status ListDirectory(grpc::ServerContext* context,
                             const Ydb::Scheme::ListDirectoryRequest* request,
                             Ydb::Scheme::ListDirectoryResponse* response) override;
  grpc::Status DescribePath(grpc::ServerContext* context,
                            const Ydb::Scheme::DescribePathRequest* request,
                            Ydb::Scheme::DescribePathResponse* response) override;
  grpc::Status MakeDirectory(grpc::ServerContext* context,
                             const Ydb::Scheme::MakeDirectoryRequest* request,
                             Ydb::Scheme::MakeDirectoryResponse* response) override;

 private:
  ServiceState& state_;
};

}  // namespace tools::ydb_lite
