// The SQL-level handle over a driver: run a statement and read its rows, with the columns' names
// and type texts, as database handles do.
//
//   auto connector = ydb::Connector::New(driver);
//   auto db = ydb::Db::Open(*connector);
//   auto rows = db->Query(ctx, "SELECT id, name FROM users");
//   while ((*rows)->Next()) { int64_t id; std::string name; (*rows)->Scan(&id, &name); }
//   if (auto err = (*rows)->Err()) ...
//
// Statements run on query-service sessions that the handle keeps for reuse. Closing the handle
// deletes them and leaves the driver open.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "ydb/driver.h"
#include "ydb/query.h"
#include "ydb/value.h"

namespace ydb {

class Connector {
 public:
  static base::Result<std::shared_ptr<Connector>> New(std::shared_ptr<Driver> driver);
  Driver& driver() const { return *driver_; }
  const std::shared_ptr<Driver>& driver_ptr() const { return driver_; }

 private:
  explicit Connector(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
  std::shared_ptr<Driver> driver_;
};

class Db;

class Rows {
 public:
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Names and type texts ("Optional<Int32>", "Decimal(22,9)", "Utf8") of the current result
  // set's columns.
  std::vector<std::string> Columns() const;
  std::vector<std::string> ColumnTypes() const;
  const std::vector<Column>& ColumnInfo() const { return result_->columns(); }

  // Moves to the next row; false at the end of the result set or on failure (see Err).
  bool Next();
  // Moves to the next result set; false when there is none or on failure.
  bool NextResultSet();
  // The current row's values, for reading without knowing the types in advance.
  const std::vector<Value>& Values() const { return result_->row().values(); }
  const Row& CurrentRow() const { return result_->row(); }
  template <class... T>
  base::Error Scan(T*... out) const {
    return result_->row().Scan(out...);
  }
  // The failure that ended Next or NextResultSet, if any.
  base::Error Err() const { return err_; }
  // Ends the statement (cancelling it when unfinished) and returns its session to the handle.
  base::Error Close();

 private:
  friend class Db;
  Rows(Db* db, std::unique_ptr<QuerySession> session, std::unique_ptr<QueryResult> result)
      : db_(db), session_(std::move(session)), result_(std::move(result)) {}

  Db* db_;
  std::unique_ptr<QuerySession> session_;
  std::unique_ptr<QueryResult> result_;
  base::Error err_;
  bool closed_ = false;
};

class Db {
 public:
  static std::unique_ptr<Db> Open(const Connector& connector);
  ~Db();

  // Runs a statement; the Rows stand on its first result set. The handle must outlive them.
  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, const std::string& text);
  // Checks that the database answers (a session can be created and used).
  base::Error Ping(const base::Context& ctx);
  // Deletes the idle sessions. The driver stays open.
  base::Error Close();

 private:
  friend class Rows;
  explicit Db(std::shared_ptr<Driver> driver) : driver_(std::move(driver)) {}
  base::Result<std::unique_ptr<QuerySession>> takeSession(const base::Context& ctx);
  void giveBack(std::unique_ptr<QuerySession> session);

  std::shared_ptr<Driver> driver_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<QuerySession>> idle_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace ydb
