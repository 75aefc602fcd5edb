#include "ydb/query.h"

#include <google/protobuf/arena.h>

#include "base/mutex.h"
#include "ydb/detail.h"

namespace ydb {
namespace {

using base::Error;
using detail::Call;
using detail::DriverCore;

using detail::kCleanupTimeout;
using Part = Ydb::Query::ExecuteQueryResponsePart;

// Each part is read into an arena that is emptied before the next part: a part of a thousand rows
// holds some ten thousand small messages, which the heap would allocate and free one by one.
google::protobuf::ArenaOptions partArenaOptions() {
  google::protobuf::ArenaOptions options;
  options.start_block_size = 64 << 10;
  options.max_block_size = 1 << 20;
  return options;
}

class QueryResultImpl final : public QueryResult {
 public:
  QueryResultImpl(std::shared_ptr<DriverCore> core, std::unique_ptr<Call> call,
                  std::unique_ptr<grpc::ClientReader<Part>> reader)
      : core_(std::move(core)), call_(std::move(call)), reader_(std::move(reader)) {}
  ~QueryResultImpl() override { (void)Close(); }  // cancels the stream; nothing to report

  base::Result<bool> NextResultSet() override {
    for (;;) {
      if (!pending_) {
        auto more = readPart();
        if (!more) return more;
        if (!*more) return false;
      }
      pending_ = false;
      if (!part_->has_result_set()) continue;
      // Parts left of the current set are skipped.
      if (index_ >= 0 && part_->result_set_index() <= index_) continue;
      index_ = part_->result_set_index();
      columns_ = detail::ColumnsFromProto(part_->result_set().columns());
      next_row_ = 0;
      set_done_ = false;
      return true;
    }
  }

  const std::vector<Column>& columns() const override { return columns_; }
  int64_t index() const override { return index_; }

  base::Result<bool> NextRow() override {
    if (index_ < 0 || set_done_) return false;
    for (;;) {
      const auto& rows = part_->result_set().rows();
      if (next_row_ < rows.size()) {
        const auto& items = rows[next_row_++].items();
        auto& values = row_.mutable_values();
        values.resize(columns_.size());
        for (size_t i = 0; i < columns_.size(); ++i) {
          if (i < static_cast<size_t>(items.size())) {
            detail::ReadValue(columns_[i].type, items[static_cast<int>(i)], values[i]);
          } else {
            values[i] = Value(columns_[i].type, std::monostate{}, true);
          }
        }
        return true;
      }
      auto more = readPart();
      if (!more) return more;
      if (!*more) {
        set_done_ = true;
        return false;
      }
      if (!part_->has_result_set()) {
        next_row_ = 0;
        continue;
      }
      if (part_->result_set_index() != index_) {
        // The next set begins: keep its first part for NextResultSet.
        pending_ = true;
        set_done_ = true;
        return false;
      }
      next_row_ = 0;
    }
  }

  const Row& row() const override { return row_; }
  bool PartDrained() const override {
    return pending_ || next_row_ >= part_->result_set().rows().size();
  }

  bool Completed() const override { return finished_ && !cancelled_ && !err_; }

  Error Close() override {
    if (finished_) return {};
    cancelled_ = true;
    finished_ = true;
    call_->Cancel();
    reader_->Finish();
    return {};
  }

 private:
  // Reads the next part into part_: true when there is one, false at the stream's end. The
  // previous part is gone then, which the current row does not refer to.
  base::Result<bool> readPart() {
    if (err_) return base::Fail(err_);
    if (finished_) return false;
    newPart();
    if (!reader_->Read(part_)) {
      finished_ = true;
      err_ = call_->Finish(reader_->Finish());
      newPart();
      if (err_) return base::Fail(err_);
      return false;
    }
    if (auto failure = core_->Note(detail::StatusFailure(part_->status(), part_->issues()))) {
      err_ = failure;
      (void)Close();  // ends the stream; err_ is what the caller learns
      newPart();
      return base::Fail(err_);
    }
    return true;
  }

  void newPart() {
    arena_.Reset();
    part_ = google::protobuf::Arena::CreateMessage<Part>(&arena_);
  }

  // The stream keeps its connection open (gRPC holds the channel while the call lives): counted
  // as open until the stream is gone, also when its session and driver went first.
  std::shared_ptr<DriverCore> core_;
  std::unique_ptr<Call> call_;
  std::unique_ptr<grpc::ClientReader<Part>> reader_;
  google::protobuf::Arena arena_{partArenaOptions()};
  Part* part_ = google::protobuf::Arena::CreateMessage<Part>(&arena_);  // in arena_
  bool pending_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool set_done_ = false;
  Error err_;
  int64_t index_ = -1;
  int next_row_ = 0;
  std::vector<Column> columns_;
  Row row_;
};

class QuerySessionImpl final : public QuerySession {
 public:
  QuerySessionImpl(std::shared_ptr<DriverCore> core, std::string id)
      : core_(std::move(core)), id_(std::move(id)) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    attach_ctx_ = ctx;
    attach_cancel_ = cancel;
  }

  ~QuerySessionImpl() override {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
    // Deleting the session is cleanup: a failure leaves it to the server's idle timeout, and a
    // destructor has no caller to tell.
    (void)Close(ctx);
    cancel();
  }

  // Opens the attach stream and waits for its first state, within `ctx`.
  Error Attach(const base::Context& ctx) {
    attach_ = std::make_unique<Call>(*core_, attach_ctx_);
    if (auto err = attach_->Start()) return err;
    Ydb::Query::AttachSessionRequest request;
    request.set_session_id(id_);
    reader_ = core_->query->AttachSession(attach_->get(), request);
    Ydb::Query::SessionState state;
    bool got;
    {
      auto stop = ctx.OnDone([this] { attach_->Cancel(); });
      got = reader_->Read(&state);
    }
    if (!got) {
      grpc::Status status = reader_->Finish();
      reader_.reset();
      if (auto err = ctx.Err()) return err;
      if (auto err = attach_->Finish(status)) return err;
      return base::Error::Typed(OperationError{static_cast<int32_t>(Status::kBadSession),
                                               {{"attach stream ended before its first state"}}});
    }
    return core_->Note(detail::StatusFailure(state.status(), state.issues()));
  }

  const std::string& id() const override { return id_; }

  base::Result<std::unique_ptr<QueryResult>> Execute(const base::Context& ctx,
                                                     const std::string& text) override {
    auto call = std::make_unique<Call>(*core_, ctx);
    if (auto err = call->Start()) return base::Fail(err);
    Ydb::Query::ExecuteQueryRequest request;
    request.set_session_id(id_);
    request.set_exec_mode(Ydb::Query::EXEC_MODE_EXECUTE);
    request.mutable_query_content()->set_syntax(Ydb::Query::SYNTAX_YQL_V1);
    request.mutable_query_content()->set_text(text);
    request.set_stats_mode(Ydb::Query::STATS_MODE_NONE);
    auto reader = core_->query->ExecuteQuery(call->get(), request);
    return std::unique_ptr<QueryResult>(
        new QueryResultImpl(core_, std::move(call), std::move(reader)));
  }

  Error Close(const base::Context& ctx) override {
    base::MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    Error err;
    if (!core_->closed) {
      Call call(*core_, ctx);
      err = call.Start();
      if (!err) {
        Ydb::Query::DeleteSessionRequest request;
        request.set_session_id(id_);
        Ydb::Query::DeleteSessionResponse response;
        err = call.Finish(core_->query->DeleteSession(call.get(), request, &response));
        if (!err) err = detail::StatusFailure(response.status(), response.issues());
      }
    }
    // Deleting the session ends the attach stream; cancelling covers a failed delete.
    attach_cancel_();
    if (reader_) {
      reader_->Finish();
      reader_.reset();
    }
    return err;
  }

 private:
  std::shared_ptr<DriverCore> core_;
  const std::string id_;
  base::Context attach_ctx_;
  base::Canceler attach_cancel_;
  std::unique_ptr<Call> attach_;
  std::unique_ptr<grpc::ClientReader<Ydb::Query::SessionState>> reader_;
  base::Mutex mu_;  // also serialises `Close`
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<QuerySession>> QueryClient::CreateSession(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(err);
  Ydb::Query::CreateSessionResponse response;
  {
    // A call given up while the server creates the session would leave a session nobody knows
    // of: the caller's end does not cut it short, the session it brings is deleted instead.
    auto [create_ctx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kCleanupTimeout);
    Call call(*core_, create_ctx);
    if (auto err = call.Start(ctx)) return base::Fail(err);
    Ydb::Query::CreateSessionRequest request;
    base::Error err = call.Finish(core_->query->CreateSession(call.get(), request, &response));
    cancel();
    if (err) return base::Fail(ctx.Err() ? ctx.Err() : err);
  }
  if (auto err = core_->Note(detail::StatusFailure(response.status(), response.issues()))) {
    return base::Fail(err);
  }
  auto session = std::make_unique<QuerySessionImpl>(core_, response.session_id());
  if (auto err = ctx.Err()) return base::Fail(err);  // the session is deleted with `session`
  if (auto err = session->Attach(ctx)) return base::Fail(err);
  return std::unique_ptr<QuerySession>(std::move(session));
}

base::Error RetryLoop(const base::Context& ctx, const RetryOptions& options,
                      const std::function<base::Error(const RetryDecision* previous)>& attempt) {
  Error last;
  RetryDecision previous;
  bool has_previous = false;
  int streak = 0;
  std::string last_kind;
  for (int n = 1;; ++n) {
    if (ctx.Done()) return last ? last : ctx.Err();
    Error err = attempt(has_previous ? &previous : nullptr);
    if (!err) return {};
    if (ctx.Done()) {
      // An attempt cut short by the context says nothing about the operation: the failure
      // that made us try again is the one to report.
      bool cut = base::Is(err, base::Canceled()) || base::Is(err, base::DeadlineExceeded());
      return cut && last ? last : err;
    }
    last = err;
    RetryDecision decision = Classify(err);
    if (!decision.Retryable(options.idempotent)) return err;
    if (options.max_attempts > 0 && n >= options.max_attempts) return err;
    if (options.may_repeat && !options.may_repeat()) return err;
    // The backoff grows while the same failure repeats and starts over when it changes.
    std::string kind;
    if (auto op = base::As<OperationError>(err)) kind = fmt::format("s{}", op->status);
    if (auto t = base::As<TransportError>(err)) kind = fmt::format("t{}", t->code);
    streak = kind == last_kind ? streak + 1 : 0;
    last_kind = kind;
    auto delay = BackoffDelay(decision.backoff, streak, options);
    if (delay.count() > 0 && ctx.WaitFor(delay)) return err;
    previous = decision;
    has_previous = true;
  }
}

base::Error QueryClient::Do(const base::Context& ctx, const QueryOperation& op,
                            const RetryOptions& options) {
  return detail::DoWithSession<QuerySession>(
      ctx, options, [this](const base::Context& c) { return CreateSession(c); }, op);
}

}  // namespace ydb
