/*
 * Serves YDB's query sessions and streams query results, with injected faults where the options
 * ask for them. A client creates a session, attaches to it and keeps that stream open, then runs
 * queries that name the session. ExecuteQuery claims the session's busy flag through BusyGuard,
 * hands the engine a PartWriter that sends parts as they are produced, and then reads the writer's
 * flags to decide how the stream ends. QueryLog wraps the whole call and records its outcome.
 * Sessions, the transaction counter and the fault counter live in the shared ServiceState, so
 * calls on different threads affect each other.
 */
#include <iostream>
#include <string>
#include <thread>

#include "tools/ydb-lite/services.h"

namespace tools::ydb_lite {
namespace {

// Reports a YDB-level error: the code goes into the response body while the gRPC status stays OK.
// Works for any message with a status and issues, including the streamed ones, which the caller
// must still write.
template <typename Response>
grpc::Status fail(Response* response, int code, const std::string& message) {
  response->set_status(static_cast<Ydb::StatusIds::StatusCode>(code));
  AddIssue(response->mutable_issues(), message);
  return grpc::Status::OK;
}

// Sleeps `ms`, waking early when the call is cancelled.
void sleepUnlessCancelled(grpc::ServerContext* context, int64_t ms) {
  // Uses the steady clock, so a change of the wall clock neither stretches nor cuts the delay.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!context->IsCancelled() && std::chrono::steady_clock::now() < until) {
    // Sleeps in slices of at most 20 ms to notice a cancelled call soon: a 50 ms delay becomes
    // about 20, 20 and 10 ms.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(20), until - std::chrono::steady_clock::now()));
  }
}

// Clears the busy flag of the session a query runs on when the query ends: before the part that
// ends it goes out, so that a client acting on that part at once finds the session free, and at
// the latest when the call ends.
class BusyGuard {
 public:
  BusyGuard() = default;
  // Not copyable: a second guard on the same session could clear the flag while a later query
  // holds it.
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  ~BusyGuard() { Release(); }

  // Call only after this query has set the busy flag itself, because Release clears it without
  // asking who set it.
  void Hold(std::shared_ptr<Session> session) { session_ = std::move(session); }
  void Release() {
    if (session_) session_->busy = false;
    // Dropping the pointer makes a second Release do nothing. Without it the destructor could
    // clear the flag again after the next query on the session had set it.
    session_.reset();
  }

 private:
  std::shared_ptr<Session> session_;
};

// Streams engine parts to the client, applying the fault plan.
class PartWriter final : public ResultSink {
 public:
  // Holds `busy` by reference, so the guard must outlive the writer; ExecuteQuery declares it
  // earlier for that reason.
  PartWriter(grpc::ServerContext* context,
             grpc::ServerWriter<Ydb::Query::ExecuteQueryResponsePart>* writer, FaultPlan plan,
             std::string tx_id, BusyGuard& busy)
      : context_(context), writer_(writer), plan_(plan), tx_id_(std::move(tx_id)), busy_(busy) {}

  // Sends one part, or applies a fault instead. Before returning false it sets the flag that tells
  // ExecuteQuery why the stream stopped: dropped_, responded_ or gone_.
  bool OnPart(int64_t index, Ydb::ResultSet&& set) override {
    // Counts from 1 over all result sets, as the fault options do, unlike `index`, which names the
    // result set. The part that triggers a fault is counted too.
    ++parts_;
    if (plan_.delay_ms() > 0) sleepUnlessCancelled(context_, plan_.delay_ms());
    // With drop_after_parts = 2, parts 1 and 2 go out and the third call ends here. The drop is
    // tested first, so it wins when both faults hit the same part.
    if (plan_.DropsAfter(parts_)) {
      dropped_ = true;
      return false;
    }
    Ydb::Query::ExecuteQueryResponsePart part;
    if (plan_.FailsPart(parts_)) {
      part.set_status(static_cast<Ydb::StatusIds::StatusCode>(plan_.fail_status()));
      AddIssue(part.mutable_issues(), "injected failure of result part " + std::to_string(parts_));
      // Has to come before the Write: the client may start its next query as soon as it reads the
      // failure and would otherwise get SESSION_BUSY.
      busy_.Release();
      writer_->Write(part);
      responded_ = true;
      return false;
    }
    part.set_status(Ydb::StatusIds::SUCCESS);
    part.set_result_set_index(index);
    *part.mutable_result_set() = std::move(set);
    // The transaction id travels on the first successful part only. Clearing it also tells
    // ExecuteQuery, through pending_tx, that it needs no separate part.
    if (!tx_id_.empty()) {
      part.mutable_tx_meta()->set_id(tx_id_);
      tx_id_.clear();
    }
    // Write returns false when the stream is broken, so producing further parts would be wasted
    // work.
    if (!writer_->Write(part)) {
      gone_ = true;
      return false;
    }
    wrote_ = true;
    return true;
  }

  int64_t parts() const { return parts_; }
  bool responded() const { return responded_; }
  bool dropped() const { return dropped_; }
  bool gone() const { return gone_; }
  bool wrote() const { return wrote_; }
  // Non-empty while the id has not been put on a part, as for a query without results.
  const std::string& pending_tx() const { return tx_id_; }

 private:
  grpc::ServerContext* context_;
  grpc::ServerWriter<Ydb::Query::ExecuteQueryResponsePart>* writer_;
  FaultPlan plan_;
  std::string tx_id_;
  BusyGuard& busy_;
  int64_t parts_ = 0;
  bool responded_ = false;
  bool dropped_ = false;
  bool gone_ = false;
  bool wrote_ = false;
};

}  // namespace

// Registers a new session, which cannot run queries until AttachSession has claimed it. The
// injected refusal comes after CheckCall, so a bad database or login is still reported as such.
grpc::Status QueryService::CreateSession(grpc::ServerContext* context,
                                         const Ydb::Query::CreateSessionRequest*,
                                         Ydb::Query::CreateSessionResponse* response) {
  auto check = CheckCall(*context, state_);
  if (!check.ok()) return fail(response, check.status, check.message);
  if (int refuse = state_.options.faults.refuse_sessions_status; refuse != 0) {
    return fail(response, refuse, "injected refusal of new sessions");
  }
  auto session = state_.query_sessions.Create();
  response->set_status(Ydb::StatusIds::SUCCESS);
  response->set_session_id(session->id);
  response->set_node_id(state_.options.node_id);
  return grpc::Status::OK;
}

// Closing the session also wakes its AttachSession call, which then ends its stream. Deleting the
// same id twice gives BAD_SESSION the second time.
grpc::Status QueryService::DeleteSession(grpc::ServerContext* context,
                                         const Ydb::Query::DeleteSessionRequest* request,
                                         Ydb::Query::DeleteSessionResponse* response) {
  auto check = CheckCall(*context, state_);
  if (!check.ok()) return fail(response, check.status, check.message);
  if (!state_.query_sessions.Close(request->session_id())) {
    return fail(response, Ydb::StatusIds::BAD_SESSION, "session not found");
  }
  response->set_status(Ydb::StatusIds::SUCCESS);
  return grpc::Status::OK;
}

// Claims the session for this stream and then blocks its thread until the session is closed or the
// call is cancelled. Errors are sent as a single state message followed by a normal end of stream.
grpc::Status QueryService::AttachSession(grpc::ServerContext* context,
                                         const Ydb::Query::AttachSessionRequest* request,
                                         grpc::ServerWriter<Ydb::Query::SessionState>* writer) {
  Ydb::Query::SessionState state;
  auto check = CheckCall(*context, state_);
  if (!check.ok()) {
    fail(&state, check.status, check.message);
    writer->Write(state);
    return grpc::Status::OK;
  }
  if (request->session_id().empty()) {
    fail(&state, Ydb::StatusIds::BAD_REQUEST, "session id is empty");
    writer->Write(state);
    return grpc::Status::OK;
  }
  auto session = state_.query_sessions.Find(request->session_id());
  if (!session) {
    fail(&state, Ydb::StatusIds::BAD_SESSION, "session not found");
    writer->Write(state);
    return grpc::Status::OK;
  }
  // Attach repeats the closed check under the registry's lock, so a session deleted since Find is
  // refused too, with this same status.
  if (!state_.query_sessions.Attach(session)) {
    fail(&state, Ydb::StatusIds::SESSION_BUSY, "session is already attached");
    writer->Write(state);
    return grpc::Status::OK;
  }
  state.set_status(Ydb::StatusIds::SUCCESS);
  if (!writer->Write(state)) {
    // The client left before learning that it was attached, so the session is removed instead of
    // staying open with nobody to end it.
    state_.query_sessions.Close(session->id);
    return grpc::Status::OK;
  }
  // The stream stays open for the session's life: deleting the session ends it, and a client
  // that cancels it loses the session, as with YDB.
  state_.query_sessions.WaitClosed(session, [context] { return context->IsCancelled(); });
  // Needed for the cancelled case. After DeleteSession the id is already gone and this call merely
  // returns false.
  state_.query_sessions.Close(session->id);
  return grpc::Status::OK;
}

// Hands out an id and keeps no record of it, so later calls cannot check whether an id is known.
grpc::Status QueryService::BeginTransaction(grpc::ServerContext* context,
                                            const Ydb::Query::BeginTransactionRequest*,
                                            Ydb::Query::BeginTransactionResponse* response) {
  auto check = CheckCall(*context, state_);
  if (!check.ok()) return fail(response, check.status, check.message);
  // Statements run in autocommit mode; transactions are accepted for the protocol's sake.
  response->set_status(Ydb::StatusIds::SUCCESS);
  // Pre-increment makes the first id ydb-lite-tx-1. ExecuteQuery draws from the same counter, so
  // ids from both places differ.
  response->mutable_tx_meta()->set_id("ydb-lite-tx-" + std::to_string(++state_.transactions));
  return grpc::Status::OK;
}

// Succeeds for any transaction id, since each statement has already been committed on its own.
grpc::Status QueryService::CommitTransaction(grpc::ServerContext* context,
                                             const Ydb::Query::CommitTransactionRequest*,
                                             Ydb::Query::CommitTransactionResponse* response) {
  auto check = CheckCall(*context, state_);
  if (!check.ok()) return fail(response, check.status, check.message);
  response->set_status(Ydb::StatusIds::SUCCESS);
  return grpc::Status::OK;
}

// Also succeeds for any id, but undoes nothing: statements run before it keep their effect.
grpc::Status QueryService::RollbackTransaction(grpc::ServerContext* context,
                                               const Ydb::Query::RollbackTransactionRequest*,
                                               Ydb::Query::RollbackTransactionResponse* response) {
  auto check = CheckCall(*context, state_);
  if (!check.ok()) return fail(response, check.status, check.message);
  response->set_status(Ydb::StatusIds::SUCCESS);
  return grpc::Status::OK;
}

// Counts the query as running for its call's life and, with --log-queries, prints one line when
// it ends, so that tests can see from outside how a client ended its stream and whether it left
// sessions or queries behind.
class QueryLog {
 public:
  explicit QueryLog(ServiceState& state) : state_(state) { ++state_.running_queries; }
  ~QueryLog() {
    // Decremented before logging, so the printed number of running queries leaves out the one that
    // just ended.
    --state_.running_queries;
    if (!state_.options.log_queries) return;
    state_.LogState("query ended: " + outcome_ + " after " + std::to_string(parts_) + " parts");
  }
  // The last call before destruction wins, which lets ExecuteQuery set a general outcome first and
  // refine it later.
  void Set(std::string outcome, int64_t parts) {
    outcome_ = std::move(outcome);
    parts_ = parts;
  }

 private:
  ServiceState& state_;
  std::string outcome_ = "ok";
  int64_t parts_ = 0;
};

// Validates the call, claims the session, runs the text through the engine and picks the ending.
// Injected drops and vanished clients end with a gRPC error; other failures are sent as a part
// with a YDB status and gRPC OK.
grpc::Status QueryService::ExecuteQuery(
    grpc::ServerContext* context, const Ydb::Query::ExecuteQueryRequest* request,
    grpc::ServerWriter<Ydb::Query::ExecuteQueryResponsePart>* writer) {
  Ydb::Query::ExecuteQueryResponsePart part;
  // Declared before `busy`, hence destroyed after it: the session is free by the time the log line
  // is printed.
  QueryLog log(state_);
  BusyGuard busy;
  // Ends the query with one error part. The session is released before the write, for the same
  // reason as in PartWriter; without a held session the release does nothing.
  auto reject = [&](int code, const std::string& message) {
    log.Set("status " + std::to_string(code), 0);
    fail(&part, code, message);
    busy.Release();
    writer->Write(part);
    return grpc::Status::OK;
  };
  auto check = CheckCall(*context, state_);
  if (!check.ok()) return reject(check.status, check.message);
  std::shared_ptr<Session> session;
  // An empty session id runs the query on an implicit session.
  if (!request->session_id().empty()) {
    session = state_.query_sessions.Find(request->session_id());
    if (!session) return reject(Ydb::StatusIds::BAD_SESSION, "session not found");
    if (!session->attached) return reject(Ydb::StatusIds::BAD_REQUEST, "session is not attached");
    // The exchange tests and sets in one step, so of two simultaneous queries on a session exactly
    // one sees false and continues.
    if (session->busy.exchange(true))
      return reject(Ydb::StatusIds::SESSION_BUSY, "session is busy");
    // Held only after winning the flag. The losing query rejects with an empty guard and so leaves
    // the winner's flag alone.
    busy.Hold(session);
  }
  if (request->query_content().syntax() == Ydb::Query::SYNTAX_PG) {
    return reject(Ydb::StatusIds::UNSUPPORTED, "PostgreSQL syntax is not supported");
  }
  std::string tx_id;
  // An id is returned only if the transaction stays open; with commit_tx set the client has no
  // further use for one.
  if (request->tx_control().has_begin_tx() && !request->tx_control().commit_tx()) {
    tx_id = "ydb-lite-tx-" + std::to_string(++state_.transactions);
  }
  // Building the FaultPlan advances failed_queries when fail_part is set, so it must happen once
  // per query.
  PartWriter parts(context, writer, FaultPlan(state_.options.faults, state_.failed_queries), tx_id,
                   busy);
  if (request->exec_mode() != Ydb::Query::EXEC_MODE_EXECUTE &&
      request->exec_mode() != Ydb::Query::EXEC_MODE_UNSPECIFIED) {
    return reject(Ydb::StatusIds::UNSUPPORTED, "only EXEC_MODE_EXECUTE is supported");
  }
  // Recorded before execution, so texts that the engine then fails on are logged as well.
  state_.RecordQueryText(request->query_content().text());
  auto error = state_.engine->Execute(request->query_content().text(), request->parameters(), parts,
                                      state_.options.rows_per_part);
  log.Set("ok", parts.parts());
  // The writer's flags are examined before `error`, so a stream stopped on purpose is reported as
  // that and not as an engine error.
  if (parts.dropped()) {
    log.Set("dropped on purpose", parts.parts());
    return grpc::Status(grpc::StatusCode::UNAVAILABLE, "injected stream drop");
  }
  // An error counts as the client's doing if the call was cancelled, as nobody is left to read a
  // status part.
  if (parts.gone() || (error && context->IsCancelled())) {
    log.Set("cancelled by the client", parts.parts());
    return grpc::Status(grpc::StatusCode::CANCELLED, "client went away");
  }
  // The failing part has already gone out; writing another status here would contradict it.
  if (parts.responded()) {
    log.Set("failed part on purpose", parts.parts());
    return grpc::Status::OK;
  }
  // Parts may have been sent before the error; the client then finds the failing status on the
  // last part.
  if (error) return reject(error->status, error->message);
  if (!parts.wrote() || !parts.pending_tx().empty()) {
    // Statements without results still end with a status part (and the transaction id).
    part.set_status(Ydb::StatusIds::SUCCESS);
    if (!parts.pending_tx().empty()) part.mutable_tx_meta()->set_id(parts.pending_tx());
    busy.Release();
    writer->Write(part);
  }
  return grpc::Status::OK;
}

}  // namespace tools::ydb_lite
