/*
 * Runs YQL on top of SQLite. Execute gives RunYql a table lookup and a runner; the runner sends
 * CREATE and DROP to createTable and dropTable and other statements to runStatement, which binds
 * parameters, settles column types and streams rows to the sink in parts. YQL types live in a
 * catalog table in the database, mirrored in tables_, and Open must register the SQL functions and
 * load that catalog before an engine is used. schema_mutex_ serializes schema changes and is taken
 * before catalog_mutex_, which guards the map; keep that order.
 */
#include "tools/ydb-lite/engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

#include "protos/ydb_status_codes.pb.h"

namespace tools::ydb_lite {
namespace {

// Stored in the same database as the user's tables. Under another name, existing databases would
// open with an empty catalog.
constexpr std::string_view kCatalogTable = "__ydb_lite_catalog";

// GLOB is not YQL; ydb-lite redefines it as a case-insensitive LIKE and writes ILIKE as GLOB.
bool ilikeMatch(const unsigned char* pattern, const unsigned char* text) {
  // Walks both strings together and recurses only at '%'. For 'a%c' against "ABC", 'a' meets 'A',
  // then the rest 'c' is tried at "BC", which fails, and at "C", which matches.
  while (*pattern != 0) {
    if (*pattern == '%') {
      while (*pattern == '%') ++pattern;
      if (*pattern == 0) return true;
      // The empty end of the text need not be tried: what follows the '%' signs here begins with a
      // character or '_', and both need at least one byte.
      for (; *text != 0; ++text) {
        if (ilikeMatch(pattern, text)) return true;
      }
      return false;
    }
    if (*text == 0) return false;
    if (*pattern == '_') {
      // One character: skip a whole UTF-8 sequence.
      ++text;
      while ((*text & 0xc0) == 0x80) ++text;
      ++pattern;
      continue;
    }
    // Both sides are unsigned char, as tolower requires; a negative char from a UTF-8 byte would
    // be outside its range.
    if (std::tolower(*pattern) != std::tolower(*text)) return false;
    ++pattern;
    ++text;
  }
  return *text == 0;
}

void ilikeFunction(sqlite3_context* context, int, sqlite3_value** argv) {
  // SQLite turns "x GLOB y" into glob(y, x), so the pattern is the first argument.
  const unsigned char* pattern = sqlite3_value_text(argv[0]);
  const unsigned char* text = sqlite3_value_text(argv[1]);
  if (pattern == nullptr || text == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  sqlite3_result_int(context, ilikeMatch(pattern, text) ? 1 : 0);
}

// State of MEDIAN and part of PERCENTILE's. SQLite hands out this memory zeroed and runs no
// constructor or destructor on it, hence a raw pointer, where null means that nothing was
// collected yet. percentileFinal frees the vector.
struct Numbers {
  std::vector<double>* values;
};

// Values for which NumberOf has no number are skipped, but the vector is created anyway, so it can
// be empty at the end.
void collect(Numbers& state, sqlite3_value* value) {
  if (state.values == nullptr) state.values = new std::vector<double>();
  if (auto number = NumberOf(FromSqlite(value))) state.values->push_back(*number);
}

void collectStep(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* state = static_cast<Numbers*>(sqlite3_aggregate_context(context, sizeof(Numbers)));
  if (state != nullptr) collect(*state, argv[0]);
}

// Linear interpolation between the closest ranks, as YQL's PERCENTILE does.
void percentileFinal(sqlite3_context* context, Numbers* state, double fraction) {
  if (state == nullptr || state->values == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  // Takes the vector over so that it is freed on each return below; the pointer in SQLite's memory
  // is cleared so that it does not dangle.
  std::unique_ptr<std::vector<double>> values(state->values);
  state->values = nullptr;
  if (values->empty()) {
    sqlite3_result_null(context);
    return;
  }
  // NaN ranks above every number, as in ORDER BY.
  auto numbers_end =
      std::partition(values->begin(), values->end(), [](double v) { return !std::isnan(v); });
  // NaN stays out of the sort because it breaks the strict ordering std::sort relies on.
  std::sort(values->begin(), numbers_end);
  // For {10, 20, 40, 80} and 0.5 the rank is 0.5 x 3 = 1.5, so low is 1, high is 2 and the result
  // is 20 + (40 - 20) x 0.5 = 30. A single value has rank 0. The fraction must lie in 0 to 1, or
  // the indexes leave the vector.
  double rank = fraction * static_cast<double>(values->size() - 1);
  auto low = static_cast<size_t>(std::floor(rank));
  auto high = static_cast<size_t>(std::ceil(rank));
  double value = (*values)[low];
  // Interpolating at a whole rank would turn an infinity into NaN (inf - inf).
  if (high != low) value += ((*values)[high] - value) * (rank - static_cast<double>(low));
  ResultValue(context, value);
}

void medianFinal(sqlite3_context* context) {
  // Asking for 0 bytes returns the existing state without allocating one, so an aggregate over no
  // rows gets null here and yields NULL.
  percentileFinal(context, static_cast<Numbers*>(sqlite3_aggregate_context(context, 0)), 0.5);
}

// SQLite sizes an aggregate's state at its first request, so PERCENTILE asks for its whole state
// before it collects a number.
struct Percentile {
  Numbers numbers;
  double fraction;
};

void percentileStep(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* state = static_cast<Percentile*>(sqlite3_aggregate_context(context, sizeof(Percentile)));
  if (state == nullptr) return;
  collect(state->numbers, argv[0]);
  // The clamp keeps the rank inside the vector. The fraction is stored again at each row, so the
  // last row's value counts.
  state->fraction = std::clamp(sqlite3_value_double(argv[1]), 0.0, 1.0);
}

void percentileFinalFunction(sqlite3_context* context) {
  auto* state = static_cast<Percentile*>(sqlite3_aggregate_context(context, 0));
  percentileFinal(context, state ? &state->numbers : nullptr, state ? state->fraction : 0.5);
}

// SUM and AVG of floats. SQLite's own would read a NaN, which it keeps as text, as 0.
struct FloatSum {
  double sum;
  // Counts just the rows that gave a number, which makes it the divisor of the average: 1.0, a
  // value without a number and 3.0 average to 4.0 / 2 = 2.0. A count of 0 turns the result into
  // NULL.
  int64_t count;
};

void floatSumStep(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* state = static_cast<FloatSum*>(sqlite3_aggregate_context(context, sizeof(FloatSum)));
  auto number = NumberOf(FromSqlite(argv[0]));
  if (state == nullptr || !number) return;
  state->sum += *number;
  ++state->count;
}

// Sum and average share floatSumStep and differ only in this last step.
template <bool kAverage>
void floatSumFinal(sqlite3_context* context) {
  auto* state = static_cast<FloatSum*>(sqlite3_aggregate_context(context, 0));
  if (state == nullptr || state->count == 0) {
    sqlite3_result_null(context);
    return;
  }
  ResultValue(context, kAverage ? state->sum / static_cast<double>(state->count) : state->sum);
}

// Holds the first non-NULL value of the group as an owned copy, or null while there is none. The
// copy is needed because SQLite's argument is valid only during the step call.
struct Some {
  sqlite3_value* value;
};

void someStep(sqlite3_context* context, int, sqlite3_value** argv) {
  auto* state = static_cast<Some*>(sqlite3_aggregate_context(context, sizeof(Some)));
  if (state != nullptr && state->value == nullptr && sqlite3_value_type(argv[0]) != SQLITE_NULL) {
    state->value = sqlite3_value_dup(argv[0]);
  }
}

void someFinal(sqlite3_context* context) {
  auto* state = static_cast<Some*>(sqlite3_aggregate_context(context, 0));
  if (state == nullptr || state->value == nullptr) {
    sqlite3_result_null(context);
    return;
  }
  // SQLite copies the value into the result, so the duplicate can be freed right after.
  sqlite3_result_value(context, state->value);
  sqlite3_value_free(state->value);
  state->value = nullptr;
}

// Writes one line per column, the name and the type's text separated by a tab. loadCatalog splits
// at the first tab and at line ends, so a column name must contain neither.
std::string serializeColumns(const TableDef& table) {
  std::string out;
  for (const auto& column : table.columns) out += column.name + "\t" + column.type.Text() + "\n";
  return out;
}

// One name per line, in key order, which lines gives back unchanged.
std::string serializeKey(const TableDef& table) {
  std::string out;
  for (const auto& key : table.primary_key) out += key + "\n";
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in{std::string(text)};
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The system view's schema: every column Optional, as YDB reports them.
std::shared_ptr<const TableDef> partitionStatsDef() {
  static const auto def = [] {
    auto table = std::make_shared<TableDef>();
    table->path = std::string(kPartitionStatsPath);
    const std::pair<const char*, Prim> columns[] = {
        {"OwnerId", Prim::kUint64},
        {"PathId", Prim::kUint64},
        {"PartIdx", Prim::kUint64},
        {"DataSize", Prim::kUint64},
        {"RowCount", Prim::kUint64},
        {"IndexSize", Prim::kUint64},
        {"CPUCores", Prim::kDouble},
        {"TabletId", Prim::kUint64},
        {"Path", Prim::kUtf8},
        {"NodeId", Prim::kUint32},
        {"StartTime", Prim::kTimestamp},
        {"AccessTime", Prim::kTimestamp},
        {"UpdateTime", Prim::kTimestamp},
        {"InFlightTxCount", Prim::kUint32},
        {"RowUpdates", Prim::kUint64},
        {"RowDeletes", Prim::kUint64},
        {"RowReads", Prim::kUint64},
        {"RangeReads", Prim::kUint64},
        {"RangeReadRows", Prim::kUint64},
        {"ImmediateTxCompleted", Prim::kUint64},
        {"CoordinatedTxCompleted", Prim::kUint64},
        {"TxRejectedByOverload", Prim::kUint64},
        {"TxRejectedByOutOfStorage", Prim::kUint64},
        {"LastTtlRunTime", Prim::kTimestamp},
        {"LastTtlRowsProcessed", Prim::kUint64},
        {"LastTtlRowsErased", Prim::kUint64},
    };
    for (const auto& [name, prim] : columns) {
      // The true makes the type Optional. That fits refreshPartitionStats, which fills only the
      // columns up to InFlightTxCount.
      table->columns.push_back({name, Type::Primitive(prim, true)});
    }
    table->primary_key = {"OwnerId", "PathId", "PartIdx"};
    return table;
  }();
  return def;
}

// Type of a result column whose type neither the front end nor SQLite knows, from its value.
Type typeOfValue(int storage) {
  switch (storage) {
    case SQLITE_INTEGER:
      return Type::Primitive(Prim::kInt64, true);
    case SQLITE_FLOAT:
      return Type::Primitive(Prim::kDouble, true);
    case SQLITE_BLOB:
      return Type::Primitive(Prim::kString, true);
    default:
      return Type::Primitive(Prim::kUtf8, true);
  }
}

}  // namespace

// Returns a ready engine, or null with *error set; error must therefore point to a string.
std::unique_ptr<Engine> Engine::Open(const std::string& path, const std::string& database,
                                     std::string* error) {
  std::unique_ptr<Engine> engine(new Engine());
  engine->database_ = database;
  if (auto status = engine->db_.Open(path); !status.ok()) {
    *error = "cannot open " + path + ": " + status.message;
    return nullptr;
  }
  sqlite3* db = engine->db_.handle();
  // SQLITE_DETERMINISTIC lets SQLite reuse a result for equal arguments, so functions registered
  // with it must depend on nothing but their arguments.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  sqlite3_create_function(db, "ydb_cast", 2, flags, nullptr, CastFunction, nullptr, nullptr);
  // Replaces SQLite's built-in two-argument glob, and with it the meaning of the GLOB operator on
  // this connection.
  sqlite3_create_function(db, "glob", 2, flags, nullptr, ilikeFunction, nullptr, nullptr);
  sqlite3_create_function(db, "ydb_median", 1, flags, nullptr, nullptr, collectStep, medianFinal);
  sqlite3_create_function(db, "ydb_percentile", 2, flags, nullptr, nullptr, percentileStep,
                          percentileFinalFunction);
  sqlite3_create_function(db, "ydb_some", 1, flags, nullptr, nullptr, someStep, someFinal);
  sqlite3_create_function(db, "ydb_float_sum", 1, flags, nullptr, nullptr, floatSumStep,
                          floatSumFinal<false>);
  sqlite3_create_function(db, "ydb_float_avg", 1, flags, nullptr, nullptr, floatSumStep,
                          floatSumFinal<true>);
  std::string setup =
      "PRAGMA case_sensitive_like = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
      "CREATE TABLE IF NOT EXISTS " +
      std::string(kCatalogTable) +
      " (path TEXT PRIMARY KEY, columns TEXT NOT NULL, primary_key TEXT NOT NULL);";
  if (auto status = engine->db_.Exec(setup); !status.ok()) {
    *error = "cannot prepare " + path + ": " + status.message;
    return nullptr;
  }
  if (auto failure = engine->loadCatalog()) {
    *error = failure->message;
    return nullptr;
  }
  return engine;
}

Engine::~Engine() = default;

// Rebuilds the definitions in tables_ from the text written by serializeColumns and serializeKey,
// one catalog row per table.
std::optional<QueryError> Engine::loadCatalog() {
  Statement stmt;
  auto status =
      db_.Prepare("SELECT path, columns, primary_key FROM " + std::string(kCatalogTable), stmt);
  if (!status.ok()) return sqliteError(status);
  while (stmt.Step() == SQLITE_ROW) {
    auto table = std::make_shared<TableDef>();
    table->path = std::string(stmt.ColumnText(0));
    for (const auto& line : lines(stmt.ColumnText(1))) {
      auto tab = line.find('\t');
      // Without a tab, npos + 1 wraps to 0 and the whole line is parsed, which is harmless because
      // the next test rejects the line anyway.
      auto type = Type::Parse(line.substr(tab + 1));
      if (tab == std::string::npos || !type) {
        return QueryError{Ydb::StatusIds::INTERNAL_ERROR,
                          "corrupt catalog entry for " + table->path};
      }
      table->columns.push_back({line.substr(0, tab), *type});
    }
    table->primary_key = lines(stmt.ColumnText(2));
    base::WriterLock lock(catalog_mutex_);
    // The path can still be read on the left: std::move only casts, and the pointer is moved by
    // the assignment, after both sides are evaluated.
    tables_[table->path] = std::move(table);
  }
  return std::nullopt;
}

// Returns a shared pointer, so a caller can go on using a definition after dropTable has removed
// it from the map. The system view is answered ahead of the map, so createTable finds its path
// taken and it never enters tables_ or ListTables.
std::shared_ptr<const TableDef> Engine::FindTable(const std::string& path) const {
  if (path == kPartitionStatsPath) return partitionStatsDef();
  base::ReaderLock lock(catalog_mutex_);
  auto it = tables_.find(path);
  return it == tables_.end() ? nullptr : it->second;
}

std::vector<std::string> Engine::ListTables() const {
  base::ReaderLock lock(catalog_mutex_);
  std::vector<std::string> paths;
  for (const auto& [path, table] : tables_) paths.push_back(path);
  return paths;
}

// Maps SQLite failures to YDB statuses. The order matters: a missing table has the general code
// SQLITE_ERROR and can be told apart only by its message, so that test precedes the general one.
QueryError Engine::sqliteError(const SqliteStatus& s) const {
  const std::string& message = s.message;
  // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 517 &
  // 0xff = 5, which is SQLITE_BUSY. The constraint tests below compare the full code instead,
  // because they need the kind of constraint.
  const int primary = s.code & 0xff;
  if (message.rfind("no such table: ", 0) == 0) {
    // The prefix has 15 characters and "main." has 5, so "no such table: main.shop/orders" leaves
    // "shop/orders".
    std::string table = message.substr(15);
    if (table.rfind("main.", 0) == 0) table.erase(0, 5);
    return {Ydb::StatusIds::SCHEME_ERROR,
            "Cannot find table 'db.[" + database_ + "/" + table +
                "]' because it does not exist or you do not have access "
                "permissions."};
  }
  if (s.code == SQLITE_CONSTRAINT_PRIMARYKEY || s.code == SQLITE_CONSTRAINT_UNIQUE) {
    return {Ydb::StatusIds::PRECONDITION_FAILED, "Conflict with existing key: " + message};
  }
  if (s.code == SQLITE_CONSTRAINT_NOTNULL ||
      (s.code == SQLITE_CONSTRAINT_TRIGGER && message.find("NOT NULL") != std::string::npos)) {
    return {Ydb::StatusIds::BAD_REQUEST, message};
  }
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return {Ydb::StatusIds::OVERLOADED, message};
  if (primary == SQLITE_ERROR) return {Ydb::StatusIds::GENERIC_ERROR, message};
  return {Ydb::StatusIds::INTERNAL_ERROR, message};
}

std::optional<QueryError> Engine::Execute(std::string_view text, const Parameters& parameters,
                                          ResultSink& sink, int64_t rows_per_part) {
  TableLookup lookup = [this](const std::string& path) { return FindTable(path); };
  // These locals are captured by reference and shared by the statements of one Execute call, so
  // parameters are decoded once and results are numbered across the whole script.
  std::map<std::string, StorageValue> values;
  bool decoded = false;
  int64_t result_index = 0;
  StatementRunner runner =
      [&](const TranslatedStatement& statement,
          const std::map<std::string, Type>& declared) -> std::optional<YqlError> {
    // Decoding waits for the first statement because the declared types arrive with it. A declared
    // parameter without a value is an error, while a supplied one that was not declared is
    // ignored.
    if (!decoded) {
      decoded = true;
      for (const auto& [name, type] : declared) {
        auto it = parameters.find(name);
        if (it == parameters.end()) {
          return YqlError{Ydb::StatusIds::BAD_REQUEST, "Missing value for parameter: " + name};
        }
        std::string error;
        auto value = DecodeParameter(it->second, &error);
        if (!value)
          return YqlError{Ydb::StatusIds::BAD_REQUEST, "parameter " + name + ": " + error};
        values[name] = std::move(*value);
      }
    }
    std::optional<QueryError> error;
    switch (statement.kind) {
      case TranslatedStatement::Kind::kCreateTable:
        error = createTable(statement);
        break;
      case TranslatedStatement::Kind::kDropTable:
        error = dropTable(statement);
        break;
      default:
        error = runStatement(statement, values, result_index, sink, rows_per_part);
        // Only SELECTs use up an index: in a script of UPSERT, SELECT, SELECT, the two results are
        // numbered 0 and 1.
        if (statement.kind == TranslatedStatement::Kind::kSelect) ++result_index;
        break;
    }
    if (error) return YqlError{error->status, error->message};
    return std::nullopt;
  };
  if (auto error = RunYql(text, database_, lookup, runner)) {
    return QueryError{error->status, error->message};
  }
  return std::nullopt;
}

// The schema lock is held from the existence check to the map update, so two sessions cannot both
// find the same path free. The map comes last: a lookup sees the new table only once SQLite has it
// and its catalog row is written.
std::optional<QueryError> Engine::createTable(const TranslatedStatement& statement) {
  base::MutexLock schema_lock(schema_mutex_);
  if (FindTable(statement.table.path)) {
    // For CREATE this flag means IF NOT EXISTS, and an existing table then counts as success
    // without its columns being compared.
    if (statement.if_exists) return std::nullopt;
    return QueryError{Ydb::StatusIds::ALREADY_EXISTS,
                      "Table " + database_ + "/" + statement.table.path + " already exists"};
  }
  if (statement.table.path.empty() || statement.table.path.front() == '/' ||
      statement.table.path.front() == '.') {
    return QueryError{Ydb::StatusIds::SCHEME_ERROR,
                      "invalid table path '" + statement.table.path + "'"};
  }
  if (auto status = db_.Exec(statement.sql); !status.ok()) return sqliteError(status);
  Statement insert;
  // OR REPLACE overwrites a catalog row already stored under this path instead of failing on the
  // primary key.
  auto status = db_.Prepare("INSERT OR REPLACE INTO " + std::string(kCatalogTable) +
                                " (path, columns, primary_key) VALUES (?1, ?2, ?3)",
                            insert);
  if (!status.ok()) return sqliteError(status);
  BindValue(insert.handle(), 1, statement.table.path);
  BindValue(insert.handle(), 2, serializeColumns(statement.table));
  BindValue(insert.handle(), 3, serializeKey(statement.table));
  if (insert.Step() != SQLITE_DONE) return sqliteError(insert.LastError());
  base::WriterLock lock(catalog_mutex_);
  tables_[statement.table.path] = std::make_shared<TableDef>(statement.table);
  return std::nullopt;
}

std::optional<QueryError> Engine::dropTable(const TranslatedStatement& statement) {
  base::MutexLock schema_lock(schema_mutex_);
  // FindTable does find the system view, so it is excluded by name; dropping it reads as a missing
  // table.
  if (!FindTable(statement.table.path) || statement.table.path == kPartitionStatsPath) {
    if (statement.if_exists) return std::nullopt;
    // Goes through sqliteError with SQLite's own wording to get the same "Cannot find table"
    // answer as a query on a missing table.
    return sqliteError({SQLITE_ERROR, "no such table: " + statement.table.path});
  }
  if (auto status = db_.Exec(statement.sql); !status.ok()) return sqliteError(status);
  Statement remove;
  auto status =
      db_.Prepare("DELETE FROM " + std::string(kCatalogTable) + " WHERE path = ?1", remove);
  if (!status.ok()) return sqliteError(status);
  BindValue(remove.handle(), 1, statement.table.path);
  remove.Step();
  base::WriterLock lock(catalog_mutex_);
  tables_.erase(statement.table.path);
  return std::nullopt;
}

// Refills a temp table with made-up statistics based on real row counts, so that SQL can read the
// system view like any table. Holding the schema lock keeps createTable, dropTable and another
// refresh out between the DELETE and the last INSERT.
std::optional<QueryError> Engine::refreshPartitionStats() {
  base::MutexLock schema_lock(schema_mutex_);
  auto def = partitionStatsDef();
  std::string create = "CREATE TEMP TABLE IF NOT EXISTS " + QuoteIdentifier(def->path) + " (";
  for (size_t i = 0; i < def->columns.size(); ++i) {
    create += (i ? ", " : "") + QuoteIdentifier(def->columns[i].name) + " " +
              DeclType(def->columns[i].type);
  }
  create += "); DELETE FROM temp." + QuoteIdentifier(def->path) + ";";
  if (auto status = db_.Exec(create); !status.ok()) return sqliteError(status);
  uint64_t path_id = 1;
  for (const auto& path : ListTables()) {
    Statement count;
    if (!db_.Prepare("SELECT COUNT(*) FROM " + QuoteIdentifier(path), count).ok() ||
        count.Step() != SQLITE_ROW) {
      continue;  // dropped meanwhile
    }
    const int64_t rows = count.ColumnInt64(0);
    // Big tables get several partitions, as YDB splits them.
    const int64_t partitions = std::min<int64_t>(1 + rows / 500'000, 4);
    for (int64_t part = 0; part < partitions; ++part) {
      Statement insert;
      auto status = db_.Prepare("INSERT INTO temp." + QuoteIdentifier(def->path) +
                                    " (OwnerId, PathId, PartIdx, DataSize, RowCount, IndexSize,"
                                    " CPUCores, TabletId, Path, NodeId, StartTime, AccessTime,"
                                    " UpdateTime, InFlightTxCount) VALUES (72075186232723360,"
                                    " ?1, ?2, ?3, ?4, 0, 0.0, ?5, ?6, 1, ?7, ?7, ?7, 0)",
                                insert);
      if (!status.ok()) return sqliteError(status);
      // The remainder goes to the first partitions, one row each, so the parts add up to the
      // table: 1,000,001 rows in 3 partitions split into 333,334, 333,334 and 333,333.
      const int64_t part_rows = rows / partitions + (part < rows % partitions ? 1 : 0);
      BindValue(insert.handle(), 1, static_cast<int64_t>(path_id));
      BindValue(insert.handle(), 2, part);
      BindValue(insert.handle(), 3, part_rows * 64);
      BindValue(insert.handle(), 4, part_rows);
      // Each table has a block of 16 ids, so they stay distinct as long as a table has at most 16
      // partitions; the limit above is 4.
      BindValue(insert.handle(), 5, static_cast<int64_t>(72075186224037888 + path_id * 16 + part));
      BindValue(insert.handle(), 6, database_ + "/" + path);
      BindValue(insert.handle(), 7, std::string("2024-01-01T00:00:00.000000Z"));
      if (insert.Step() != SQLITE_DONE) return sqliteError(insert.LastError());
    }
    ++path_id;
  }
  return std::nullopt;
}

std::optional<QueryError> Engine::runStatement(
    const TranslatedStatement& statement, const std::map<std::string, StorageValue>& parameters,
    int64_t result_index, ResultSink& sink, int64_t rows_per_part) {
  // Must come before Prepare, which fails if the temp table does not exist yet.
  if (statement.reads_partition_stats) {
    if (auto error = refreshPartitionStats()) return error;
  }
  Statement stmt;
  if (auto status = db_.Prepare(statement.sql, stmt); !status.ok()) return sqliteError(status);
  sqlite3_stmt* handle = stmt.handle();
  for (int i = 1; i <= sqlite3_bind_parameter_count(handle); ++i) {
    // SQLite returns the name with its leading prefix character, so the keys of the map must carry
    // it too. A nameless placeholder gives null and is rejected below.
    const char* name = sqlite3_bind_parameter_name(handle, i);
    auto it = name ? parameters.find(name) : parameters.end();
    if (it == parameters.end()) {
      return QueryError{Ydb::StatusIds::BAD_REQUEST,
                        std::string("Parameter ") + (name ? name : "?") + " is not declared"};
    }
    BindValue(handle, i, it->second);
  }
  if (statement.kind != TranslatedStatement::Kind::kSelect) {
    int rc;
    // Stepping to the end completes the statement; rows it may return are discarded.
    while ((rc = stmt.Step()) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return sqliteError(stmt.LastError());
    return std::nullopt;
  }

  const int count = stmt.ColumnCount();
  // Types are settled from three sources in turn: the front end, the catalog through the column's
  // origin, and the first row's storage class.
  std::vector<std::optional<Type>> types(count);
  for (int i = 0; i < count; ++i) {
    // The front end's list is used only if its length equals SQLite's column count; otherwise its
    // positions could not be matched to the columns.
    if (static_cast<int>(statement.column_types.size()) == count && statement.column_types[i]) {
      types[i] = statement.column_types[i];
      continue;
    }
    // A plain column reference, possibly through derived tables: the catalog knows its type.
    const char* table = sqlite3_column_table_name(handle, i);
    const char* origin = sqlite3_column_origin_name(handle, i);
    if (auto def = table ? FindTable(table) : nullptr; def && origin) {
      for (const auto& column : def->columns) {
        if (column.name == origin) types[i] = column.type;
      }
    }
  }
  // The first step comes before the header is built because typeOfValue needs an actual value. An
  // untyped column whose first value is the integer 5 becomes Optional Int64; without any row it
  // becomes Utf8.
  int rc = stmt.Step();
  for (int i = 0; i < count; ++i) {
    if (!types[i]) {
      types[i] = typeOfValue(rc == SQLITE_ROW ? sqlite3_column_type(handle, i) : SQLITE_TEXT);
    }
  }
  // Carries the columns but no rows, and each part starts as a copy of it, so parts can be read
  // independently.
  Ydb::ResultSet header;
  for (int i = 0; i < count; ++i) {
    auto* column = header.add_columns();
    column->set_name(sqlite3_column_name(handle, i));
    ToProto(*types[i], column->mutable_type());
  }
  Ydb::ResultSet part = header;
  bool sent = false;
  while (rc == SQLITE_ROW) {
    {
      // A part's rows are read under one hold of the connection's lock, not one hold a row: a
      // long step of another session (an aggregate's first row) then delays a streaming query
      // once a part, where it starved it of rows under many sessions at once.
      const ConnectionLock hold(handle);
      // The next step runs before the size is tested again, so when a part is full rc already
      // describes the row after it. Five rows at 2 per part give parts of 2, 2 and 1.
      // rows_per_part must be at least 1, or the loop would never step.
      for (; rc == SQLITE_ROW && part.rows_size() < rows_per_part; rc = stmt.Step()) {
        auto* row = part.add_rows();
        row->mutable_items()->Reserve(count);
        for (int i = 0; i < count; ++i) {
          Ydb::Value* item = row->add_items();
          EncodeColumn(handle, i, *types[i], item);
        }
      }
    }
    if (part.rows_size() >= rows_per_part) {
      // The connection lock is released by now, so a slow sink does not hold up other sessions.
      if (!sink.OnPart(result_index, std::move(part))) {
        return QueryError{Ydb::StatusIds::CANCELLED, "query cancelled"};
      }
      sent = true;
      // The moved-from message has unspecified contents, so it is replaced before more rows are
      // added.
      part = header;
    }
  }
  // Parts sent before a failure stay with the sink, while rows gathered since the last one are
  // dropped.
  if (rc != SQLITE_DONE) {
    return sqliteError(stmt.LastError());
  }
  // An empty result still sends one part so that the client learns the columns. If the rows filled
  // the last part exactly, nothing is left and no empty part follows.
  if ((part.rows_size() > 0 || !sent) && !sink.OnPart(result_index, std::move(part))) {
    return QueryError{Ydb::StatusIds::CANCELLED, "query cancelled"};
  }
  return std::nullopt;
}

std::optional<QueryError> Engine::GenerateLargeTable(const std::string& path, int64_t rows) {
  const std::string create = "CREATE TABLE `" + path +
                             "` (id Uint64 NOT NULL, k Int32, amount Double, price Float, "
                             "name Utf8, code String, created Timestamp, day Date,"
                             " flag Bool, score Int64, PRIMARY KEY (id))";
  struct NullSink : ResultSink {
    bool OnPart(int64_t, Ydb::ResultSet&&) override { return true; }
  } sink;
  // The table is created through Execute so that it gets its catalog entry. The schema lock is
  // taken only afterwards, because createTable locks the same mutex.
  if (auto error = Execute(create, {}, sink, 1000)) return error;
  base::MutexLock schema_lock(schema_mutex_);
  // One transaction covers the inserts: a failure leaves the table empty rather than half filled,
  // and SQLite need not commit row by row.
  if (auto status = db_.Exec("BEGIN"); !status.ok()) return sqliteError(status);
  Statement insert;
  auto prepared = db_.Prepare(
      "INSERT INTO " + QuoteIdentifier(path) + " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      insert);
  if (!prepared.ok()) {
    db_.Exec("ROLLBACK");
    return sqliteError(prepared);
  }
  sqlite3_stmt* h = insert.handle();
  for (int64_t id = 1; id <= rows; ++id) {
    // A statement that has been stepped must be reset before SQLite accepts new bindings for it.
    sqlite3_reset(h);
    // The values depend only on the id, so runs are repeatable, and their order must follow the
    // columns of the CREATE above. Id 12 gives k 12, amount 6.0, price 0.12, "name-12", "code12",
    // flag 0 and score 12 x 7919 = 95028.
    BindValue(h, 1, id);
    BindValue(h, 2, static_cast<int64_t>(id % 1000));
    BindValue(h, 3, static_cast<double>(id) * 0.5);
    BindValue(h, 4, static_cast<double>(id % 100000) / 100.0);
    BindValue(h, 5, "name-" + std::to_string(id % 5000));
    BindValue(h, 6, "code" + std::to_string(id % 97));
    BindValue(h, 7, FormatTimestamp(1'700'000'000'000'000 + id * 1'000'000));
    BindValue(h, 8, FormatDate(19'000 + id % 1000));
    // Every tenth row gets a NULL flag; the others alternate by parity, so 13 gives 1 and 14 gives
    // 0.
    if (id % 10 == 0) {
      BindValue(h, 9, StorageValue());
    } else {
      BindValue(h, 9, static_cast<int64_t>(id % 2));
    }
    BindValue(h, 10, id * 7919);
    if (insert.Step() != SQLITE_DONE) {
      // The error is read before the ROLLBACK, which would replace the connection's last error.
      auto error = sqliteError(insert.LastError());
      db_.Exec("ROLLBACK");
      return error;
    }
  }
  if (auto status = db_.Exec("COMMIT"); !status.ok()) return sqliteError(status);
  return std::nullopt;
}

}  // namespace tools::ydb_lite
