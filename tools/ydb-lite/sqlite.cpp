/*
 * Implements the connection and statement wrappers over SQLite's C API. Database compiles SQL into
 * a Statement, which then owns the compiled handle, is stepped row by row and finalizes it.
 * Threads share one connection and its single error slot, so a failing call and the read of its
 * error happen under one hold of the connection's mutex.
 */
#include "tools/ydb-lite/sqlite.h"

#include <utility>

namespace tools::ydb_lite {

// The v2 close lets a Statement outlive its Database: SQLite delays the real close until the last
// statement is finalized.
Database::~Database() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

SqliteStatus Database::Open(const std::string& path) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  // SQLite usually hands back a handle even when opening fails; it carries the error text and
  // still has to be closed, after the text is copied.
  if (rc != SQLITE_OK) {
    SqliteStatus status{rc, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return status;
  }
  sqlite3_extended_result_codes(db_, 1);
  return {};
}

SqliteStatus Database::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* error = nullptr;
  // The mutex is recursive, so SQLite can enter it again inside the call.
  sqlite3_mutex_enter(sqlite3_db_mutex(db_));
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) rc = sqlite3_extended_errcode(db_);
  sqlite3_mutex_leave(sqlite3_db_mutex(db_));
  SqliteStatus status{rc, error ? error : ""};
  sqlite3_free(error);
  return status;
}

SqliteStatus Database::Prepare(std::string_view sql, Statement& statement) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_mutex_enter(sqlite3_db_mutex(db_));
  // Text without a statement, such as a lone comment, compiles to a null handle with SQLITE_OK,
  // leaving `statement` empty. On an error `statement` keeps what it held.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  SqliteStatus status;
  if (rc != SQLITE_OK) status = {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)};
  sqlite3_mutex_leave(sqlite3_db_mutex(db_));
  if (!status.ok()) return status;
  statement.Reset(stmt);
  return {};
}

std::string Database::ErrorMessage() const { return db_ ? sqlite3_errmsg(db_) : "closed"; }

Statement::~Statement() { Reset(nullptr); }

Statement::Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) Reset(std::exchange(other.stmt_, nullptr));
  return *this;
}

void Statement::Reset(sqlite3_stmt* stmt) {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
  stmt_ = stmt;
}

int Statement::Step() {
  // Other threads share the connection: read the error under its mutex, before they replace it.
  sqlite3* db = sqlite3_db_handle(stmt_);
  sqlite3_mutex_enter(sqlite3_db_mutex(db));
  int rc = sqlite3_step(stmt_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    last_error_ = {sqlite3_extended_errcode(db), sqlite3_errmsg(db)};
  }
  sqlite3_mutex_leave(sqlite3_db_mutex(db));
  return rc;
}

std::string_view Statement::ColumnText(int i) const {
  // Fetch the text before its byte count, since the fetch may convert the value. The view is valid
  // only until the statement steps or is finalized; NULL gives an empty view, so use ColumnType to
  // tell it from "".
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return text ? std::string_view(text, sqlite3_column_bytes(stmt_, i)) : std::string_view();
}

std::string_view Statement::ColumnBlob(int i) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
  return data ? std::string_view(data, sqlite3_column_bytes(stmt_, i)) : std::string_view();
}

}  // namespace tools::ydb_lite
