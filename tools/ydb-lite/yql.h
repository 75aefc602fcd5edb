// ydb-lite's YQL front end: turns the YQL subset that tests and the demo use into SQLite SQL.
//
// The text is split into statements at top-level ";". DECLARE lines record parameter types,
// CREATE TABLE is parsed here (the column types go to the catalog), writes become INSERT /
// INSERT OR REPLACE / upserts, and the rest is rewritten token by token: backtick names become
// SQLite identifiers (absolute table paths lose the database prefix), typed literals such as
// Date("...") become storage literals, CAST goes through ydb_cast, ILIKE through GLOB (which
// ydb-lite redefines as case-insensitive LIKE), MEDIAN through ydb_median. For every SELECT the
// front end also infers the YDB type of each result column (COUNT -> Uint64, SUM(Int32) ->
// Int64, LEFT JOIN makes the joined side Optional, ...) and names unnamed expressions column0,
// column1, ... as YDB does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/ydb-lite/types.h"

namespace tools::ydb_lite {

struct ColumnDef {
  std::string name;
  Type type;  // optional = nullable
};

struct TableDef {
  std::string path;  // relative to the database, e.g. "shop/orders"
  std::vector<ColumnDef> columns;
  std::vector<std::string> primary_key;
};

// Finds a table by its relative path; null when there is none.
using TableLookup = std::function<std::shared_ptr<const TableDef>(const std::string& path)>;

struct TranslatedStatement {
  enum class Kind { kSelect, kCreateTable, kDropTable, kModify, kNoop };
  Kind kind = Kind::kNoop;
  std::string sql;  // SQLite text (empty for kNoop)
  // kSelect: the inferred type of each result column; an entry is empty where the front end
  // cannot tell (the engine then asks SQLite or looks at the first row).
  std::vector<std::optional<Type>> column_types;
  TableDef table;          // kCreateTable: the new table; kDropTable: path only
  bool if_exists = false;  // DROP TABLE IF EXISTS / CREATE TABLE IF NOT EXISTS
  bool reads_partition_stats = false;
};

struct YqlError {
  int status;  // Ydb.StatusIds.StatusCode
  std::string message;
};

// The relative path of the system view of partition statistics.
inline constexpr std::string_view kPartitionStatsPath = ".sys/partition_stats";

// A SQLite identifier: `name` in double quotes, inner quotes doubled.
std::string QuoteIdentifier(std::string_view name);

// Strips the database prefix ("/local/shop/orders" -> "shop/orders" for database "/local").
std::string NormalizePath(std::string_view path, std::string_view database);

// Receives each translated statement in order, with the parameter types of all DECLARE lines.
// Statements are translated one at a time, after the previous one ran, so that a script may
// create a table and then write to it. A returned error stops the script.
using StatementRunner = std::function<std::optional<YqlError>(
    const TranslatedStatement& statement, const std::map<std::string, Type>& declared)>;

// Translates and runs `text`; translation failures are GENERIC_ERROR for syntax and
// BAD_REQUEST for bad declarations, the runner's errors pass through.
std::optional<YqlError> RunYql(std::string_view text, const std::string& database,
                               const TableLookup& lookup, const StatementRunner& runner);

}  // namespace tools::ydb_lite
