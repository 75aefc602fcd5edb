// RAII wrappers over the SQLite handles that back ydb-lite's tables.
//
// Only this module and the few that bind or read values include sqlite3.h; the wrappers own
// their handles and release them in their destructors.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace tools::ydb_lite {

// Outcome of a SQLite call: `code` is SQLITE_OK (or SQLITE_ROW / SQLITE_DONE for steps) on
// success; `message` is the connection's error text otherwise.
struct SqliteStatus {
  int code = SQLITE_OK;
  std::string message;
  bool ok() const { return code == SQLITE_OK || code == SQLITE_ROW || code == SQLITE_DONE; }
};

class Statement;

// One SQLite connection, opened in serialized mode so that several threads may use it.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens `path` (":memory:" for a private in-memory database), creating the file if needed.
  SqliteStatus Open(const std::string& path);
  // Runs one or more statements without parameters or results.
  SqliteStatus Exec(std::string_view sql);
  // Compiles the first statement of `sql`; `statement` receives it on success.
  SqliteStatus Prepare(std::string_view sql, Statement& statement);

  sqlite3* handle() const { return db_; }
  std::string ErrorMessage() const;

 private:
  sqlite3* db_ = nullptr;
};

// Holds the lock of the connection a statement runs on (recursive in SQLite's serialized mode),
// so that a run of steps is not interleaved with other sessions' statements.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3_stmt* stmt) : mutex_(sqlite3_db_mutex(sqlite3_db_handle(stmt))) {
    sqlite3_mutex_enter(mutex_);
  }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

// A compiled statement; finalized when destroyed or reset to another statement.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* handle() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // Advances to the next row: SQLITE_ROW, SQLITE_DONE or an error code; after an error,
  // LastError() holds the code and message of that very step.
  int Step();
  const SqliteStatus& LastError() const { return last_error_; }
  void Reset(sqlite3_stmt* stmt);

  int ColumnCount() const { return sqlite3_column_count(stmt_); }
  int ColumnType(int i) const { return sqlite3_column_type(stmt_, i); }
  int64_t ColumnInt64(int i) const { return sqlite3_column_int64(stmt_, i); }
  double ColumnDouble(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string_view ColumnText(int i) const;
  std::string_view ColumnBlob(int i) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  SqliteStatus last_error_;
};

}  // namespace tools::ydb_lite
