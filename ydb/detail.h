// What the driver, the services and the SQL handle share inside ydb/: the driver's core (channel,
// stubs, credentials, settings), one RPC's client context bound to a base::Context, and the
// conversions between the wire messages and the client's types. Not for use outside ydb/.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "ydb/driver.h"
#include "ydb/errors.h"
#include "ydb/jwt.h"
#include "ydb/query.h"
#include "ydb/types.h"
#include "ydb/value.h"
#include "ydb_auth_v1.grpc.pb.h"
#include "ydb_query_v1.grpc.pb.h"
#include "ydb_table_v1.grpc.pb.h"

namespace ydb::detail {

inline const base::ContextKey<std::chrono::milliseconds> kOperationTimeoutKey(
    "ydb.operation_timeout");

// Supplies the token sent as x-ydb-auth-ticket; renews it before it expires.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<std::string> Token(const base::Context& ctx) = 0;
};

std::unique_ptr<TokenSource> NewStaticTokenSource(const std::shared_ptr<grpc::Channel>& channel,
                                                  std::string user, std::string password);
std::unique_ptr<TokenSource> NewServiceAccountTokenSource(ServiceAccountKey key,
                                                          std::string iam_endpoint);
std::unique_ptr<TokenSource> NewFixedTokenSource(std::string token);

// Counts the DriverCore objects alive (OpenConnections).
struct ConnectionCount {
  ConnectionCount();
  ~ConnectionCount();
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;
};

struct DriverCore {
  DriverCore() = default;
  // Keeps a channel that is still connecting until its connection attempt has ended (see
  // driver.cpp): the core goes only after that, so OpenConnections counts it meanwhile.
  ~DriverCore();
  DriverCore(const DriverCore&) = delete;
  DriverCore& operator=(const DriverCore&) = delete;

  ConnectionCount counted;
  DriverConfig config;
  Address address;
  std::shared_ptr<grpc::Channel> channel;
  // How long a connection attempt of `channel` lasts at most, until its end shows in its state.
  std::chrono::milliseconds attempt_limit{0};
  std::unique_ptr<TokenSource> tokens;  // may be null: anonymous
  std::unique_ptr<Ydb::Query::V1::QueryService::Stub> query;
  std::unique_ptr<Ydb::Table::V1::TableService::Stub> table;
  std::atomic<bool> closed{false};
  // Set by a failure after which the connection should not serve another request: a transport
  // failure, or credentials the server refuses (a pool does not lend such a driver again).
  std::atomic<bool> broken{false};

  // Notes `err` (see `broken`) and returns it.
  base::Error Note(base::Error err);
};

// One RPC: a grpc::ClientContext with the YDB headers and the context's deadline, cancelled when
// the context ends. Destroy it only after the call has finished.
class Call {
 public:
  Call(DriverCore& core, const base::Context& ctx) : core_(core), ctx_(ctx) {}
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Fails with the context's error when it already ended, or with the token failure.
  base::Error Start() { return Start(ctx_); }
  // The same, with the token obtained under `token_ctx`: a call that must run to its end once
  // sent (its context outlives the caller's) still gives up waiting for a token with the caller.
  base::Error Start(const base::Context& token_ctx);
  grpc::ClientContext* get() { return &grpc_; }
  void Cancel() { grpc_.TryCancel(); }
  // The error for a finished call's status: nil, the context's error when it ended, or a
  // TransportError.
  base::Error Finish(const grpc::Status& status) const;
  const base::Context& ctx() const { return ctx_; }

 private:
  DriverCore& core_;
  base::Context ctx_;
  grpc::ClientContext grpc_;
  // Declared after grpc_ so that it is reset (waiting for a running callback) before grpc_ dies.
  base::DoneCallback cancel_;
};

void SetDeadline(grpc::ClientContext& grpc, const base::Context& ctx);
base::Error TransportFailure(const grpc::Status& status);

base::Error StatusFailure(
    int32_t status, const google::protobuf::RepeatedPtrField<Ydb::Issue::IssueMessage>& issues);
// Nil for a ready, successful operation; its failure otherwise.
base::Error OperationFailure(const Ydb::Operations::Operation& op);
void FillOperationParams(const DriverCore& core, const base::Context& ctx,
                         Ydb::Operations::OperationParams* params);

Type TypeFromProto(const Ydb::Type& type);
Value ValueFromProto(const std::shared_ptr<const Type>& type, const Ydb::Value& value);
// The same value, decoded into `out`: a scalar reuses what `out` holds (its type's ownership when
// it is the same type, its text's buffer), which spares a row of scalars every allocation and
// reference count.
void ReadValue(const std::shared_ptr<const Type>& type, const Ydb::Value& value, Value& out);
// How long closing a session may take when the caller's own context is gone.
inline constexpr auto kCleanupTimeout = std::chrono::seconds(5);

// The executors' common loop: runs `op` over a session from `create`, through RetryLoop, dropping
// the session when a failure needs a new one. At the end the last session goes to `keep` when
// the operation succeeded and `keep` takes it, and is deleted otherwise.
template <class Session>
base::Error DoWithSession(
    const base::Context& ctx, const RetryOptions& options,
    const std::function<base::Result<std::unique_ptr<Session>>(const base::Context&)>& create,
    const std::function<base::Error(const base::Context&, Session&)>& op,
    const std::function<std::unique_ptr<Session>(std::unique_ptr<Session>)>& keep = {}) {
  std::unique_ptr<Session> session;
  auto drop = [&] {
    if (!session) return;
    auto [close_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCleanupTimeout);
    // A session given up on: failing to delete it leaves it to the server's idle timeout.
    (void)session->Close(close_ctx);
    cancel();
    session.reset();
  };
  base::Error err = RetryLoop(ctx, options, [&](const RetryDecision* previous) -> base::Error {
    if (previous && previous->new_session) drop();
    if (!session) {
      auto created = create(ctx);
      if (!created) return created.error();
      session = std::move(*created);
    }
    return op(ctx, *session);
  });
  if (!err && keep) session = keep(std::move(session));
  drop();
  return err;
}

std::vector<struct Column> ColumnsFromProto(
    const google::protobuf::RepeatedPtrField<Ydb::Column>& columns);

}  // namespace ydb::detail
