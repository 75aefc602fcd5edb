// The query engine of ydb-lite: a SQLite database, the catalog of YDB tables kept in it, and
// the execution of translated YQL with result sets cut into parts.
//
// Thread-safety: every public member may be called from any number of threads. SQLite runs in
// serialized mode on one connection; schema changes are serialized by the engine.
#pragma once

#include <google/protobuf/map.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "protos/ydb_value.pb.h"
#include "tools/ydb-lite/sqlite.h"
#include "tools/ydb-lite/values.h"
#include "tools/ydb-lite/yql.h"

namespace tools::ydb_lite {

// Receives the parts of the result sets of one query, in order.
class ResultSink {
 public:
  virtual ~ResultSink() = default;
  // `part` holds the columns and up to the part size of rows of result set `index`. Returns
  // false to stop the query (the client went away or a fault was injected).
  virtual bool OnPart(int64_t index, Ydb::ResultSet&& part) = 0;
};

using Parameters = google::protobuf::Map<std::string, Ydb::TypedValue>;

struct QueryError {
  int status;
  std::string message;
};

class Engine {
 public:
  // Opens (or creates) the SQLite database at `path` (":memory:" for a private one) for the
  // YDB database named `database` (e.g. "/local").
  static std::unique_ptr<Engine> Open(const std::string& path, const std::string& database,
                                      std::string* error);
  ~Engine();

  const std::string& database() const { return database_; }

  // Runs every statement of `text`. Each SELECT yields one result set, delivered to `sink` in
  // parts of at most `rows_per_part` rows (at least one part per result set, so that an empty
  // result still carries its columns). Returns the first error, if any; parts already delivered
  // stay delivered.
  std::optional<QueryError> Execute(std::string_view text, const Parameters& parameters,
                                    ResultSink& sink, int64_t rows_per_part);

  std::shared_ptr<const TableDef> FindTable(const std::string& path) const;
  // Relative paths of all user tables, sorted.
  std::vector<std::string> ListTables() const;

  // Fills `path` with `rows` generated rows of ten columns of mixed types (for benchmarks).
  std::optional<QueryError> GenerateLargeTable(const std::string& path, int64_t rows);

 private:
  Engine() = default;
  std::optional<QueryError> loadCatalog();
  std::optional<QueryError> runStatement(const TranslatedStatement& statement,
                                         const std::map<std::string, StorageValue>& parameters,
                                         int64_t result_index, ResultSink& sink,
                                         int64_t rows_per_part);
  std::optional<QueryError> createTable(const TranslatedStatement& statement);
  std::optional<QueryError> dropTable(const TranslatedStatement& statement);
  std::optional<QueryError> refreshPartitionStats();
  QueryError sqliteError(const SqliteStatus& status) const;

  Database db_;
  std::string database_;
  mutable base::SharedMutex catalog_mutex_;
  std::map<std::string, std::shared_ptr<const TableDef>> tables_ GUARDED_BY(catalog_mutex_);
  // Guards no data: it serialises schema changes and the refresh of the statistics view (SQLite
  // statements that must not interleave). Taken before `catalog_mutex_`.
  base::Mutex schema_mutex_;
};

}  // namespace tools::ydb_lite
