#include "ydb/sql.h"

#include "ydb/detail.h"

namespace ydb {

namespace {
constexpr size_t kMaxIdleSessions = 4;
}  // namespace

using detail::kCleanupTimeout;

base::Result<std::shared_ptr<Connector>> Connector::New(std::shared_ptr<Driver> driver) {
  if (!driver) return base::Fail(base::Errorf("ydb: connector needs a driver"));
  return std::shared_ptr<Connector>(new Connector(std::move(driver)));
}

// Close reports to a caller that asks; a destructor has none to tell.
Rows::~Rows() { (void)Close(); }

std::vector<std::string> Rows::Columns() const {
  std::vector<std::string> out;
  for (const auto& c : result_->columns()) out.push_back(c.name);
  return out;
}

std::vector<std::string> Rows::ColumnTypes() const {
  std::vector<std::string> out;
  for (const auto& c : result_->columns()) out.push_back(c.type->Text());
  return out;
}

bool Rows::Next() {
  if (err_ || closed_) return false;
  auto more = result_->NextRow();
  if (!more) {
    err_ = more.error();
    return false;
  }
  return *more;
}

bool Rows::NextResultSet() {
  if (err_ || closed_) return false;
  auto more = result_->NextResultSet();
  if (!more) {
    err_ = more.error();
    return false;
  }
  return *more;
}

base::Error Rows::Close() {
  if (closed_) return {};
  closed_ = true;
  const bool completed = result_->Completed();
  base::Error err = result_->Close();
  // A session whose statement failed may be broken, and one whose stream was cut short stays busy
  // until the server has seen the cancellation: only sessions of completed statements are reused.
  if (completed && !err_ && session_) {
    db_->giveBack(std::move(session_));
  }
  // Deleting a session (its destructor does it) is bounded by its own cleanup timeout.
  session_.reset();
  return err;
}

std::unique_ptr<Db> Db::Open(const Connector& connector) {
  return std::unique_ptr<Db>(new Db(connector.driver_ptr()));
}

Db::~Db() { (void)Close(); }  // as for Rows

base::Result<std::unique_ptr<QuerySession>> Db::takeSession(const base::Context& ctx) {
  {
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail(base::Errorf("ydb: sql handle is closed"));
    if (!idle_.empty()) {
      auto session = std::move(idle_.back());
      idle_.pop_back();
      return session;
    }
  }
  return driver_->Query().CreateSession(ctx);
}

void Db::giveBack(std::unique_ptr<QuerySession> session) {
  base::MutexLock lock(mu_);
  if (!closed_ && idle_.size() < kMaxIdleSessions) {
    idle_.push_back(std::move(session));
    return;
  }
  lock.Unlock();
  session.reset();
}

base::Result<std::unique_ptr<Rows>> Db::Query(const base::Context& ctx, const std::string& text) {
  std::unique_ptr<QuerySession> session;
  std::unique_ptr<QueryResult> result;
  auto attempt = [&](const RetryDecision* previous) -> base::Error {
    if (previous && previous->new_session) session.reset();
    if (!session) {
      auto taken = takeSession(ctx);
      if (!taken) return taken.error();
      session = std::move(*taken);
    }
    auto started = session->Execute(ctx, text);
    if (!started) return started.error();
    result = std::move(*started);
    // The statement's failure (syntax, scheme, auth) arrives with the first part.
    auto set = result->NextResultSet();
    return set ? base::Error() : set.error();
  };
  // Only the start of a statement is repeated, and only when retries are on: once rows have been
  // handed out a repeat could deliver them twice.
  RetryOptions options;
  options.max_attempts = driver_->retries_disabled() ? 1 : 0;
  if (auto err = RetryLoop(ctx, options, attempt)) {
    result.reset();
    return base::Fail(err);
  }
  return std::unique_ptr<Rows>(new Rows(this, std::move(session), std::move(result)));
}

base::Error Db::Ping(const base::Context& ctx) {
  auto rows = Query(ctx, "SELECT 1");
  if (!rows) return rows.error();
  while ((*rows)->Next()) {
  }
  base::Error err = (*rows)->Err();
  base::Error closed = (*rows)->Close();
  return err ? err : closed;
}

base::Error Db::Close() {
  std::vector<std::unique_ptr<QuerySession>> sessions;
  {
    base::MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    sessions.swap(idle_);
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCleanupTimeout);
  base::Error first;
  for (auto& s : sessions) {
    if (auto err = s->Close(ctx); err && !first) first = err;
  }
  cancel();
  return first;
}

}  // namespace ydb
