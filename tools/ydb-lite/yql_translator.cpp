/*
 * Turns the tokens of one YQL statement into SQLite SQL plus the facts its caller needs, such as
 * the statement kind, table definition and column types. Translate checks the paging clauses, then
 * dispatches on the first word; CREATE, the inserting verbs and UPDATE have methods of their own,
 * and expressions go through emit, which copies a range of tokens and rewrites those that SQLite
 * spells differently. Ranges are half-open pairs of indexes into t_. Statement methods return
 * their errors, but emit and emitTypedLiteral return text and so record theirs in error_, which
 * Translate reads at the end.
 */
#include "tools/ydb-lite/yql_translator.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "tools/ydb-lite/values.h"

namespace tools::ydb_lite::detail {
namespace {

// Float columns have no affinity (see types.h): what is written to them is converted to a
// double here, as a REAL column would convert it, but keeping -0.0 and NaN.
std::string storedAs(const TableDef& table, std::string_view column, std::string expr) {
  // Names are compared without regard to case. A column missing from the table leaves the
  // expression unchanged.
  auto it = std::find_if(table.columns.begin(), table.columns.end(),
                         [&](const ColumnDef& c) { return upper(c.name) == upper(column); });
  if (it == table.columns.end() || !it->type.IsFloating()) return expr;
  return "ydb_cast(" + expr + ", 'Double')";
}

// The literal suffixes whose types ydb-lite implements (YQL also has p, pt, pb, pv for
// PostgreSQL types and i, b, n for integers).
bool supportedSuffix(const Token& tok) {
  // Meant for string and number tokens only; any other kind would be held against the number list.
  // Accepted suffixes are checked here and then dropped, as emit writes only the token's value:
  // 1.5f passes and becomes 1.5, 1p is refused.
  static const std::set<std::string> kString = {"", "S", "U", "Y", "J"};
  static const std::set<std::string> kNumber = {"", "T", "UT", "S", "US", "L", "UL", "U", "F"};
  return (tok.kind == Token::Kind::kString ? kString : kNumber).contains(upper(tok.suffix));
}

}  // namespace

// `i` is the type's name, i + 1 its opening parenthesis and `close` the matching one. A constant
// argument is converted right here, so a bad value fails during translation; any other expression
// is left to ydb_cast when the SQL runs.
std::string Translator::emitTypedLiteral(size_t i, size_t close) {
  auto args = splitCommas(i + 2, close);
  if (upper(t_[i].text) == "DECIMAL" && args.size() != 3) {
    error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR,
                      "Decimal literal takes a value, precision and scale"};
    return "";
  }
  auto type = typedLiteralType(i, args);
  // The empty check also guards args[0] below.
  if (!type || args.empty()) {
    error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR, "bad " + t_[i].text + " literal"};
    return "";
  }
  auto [ab, ae] = args[0];
  // A constant is a single token: -1 is two, a sign and a number, and so takes the ydb_cast path.
  if (ae - ab == 1 &&
      (t_[ab].kind == Token::Kind::kString || t_[ab].kind == Token::Kind::kNumber)) {
    StorageValue input;
    if (t_[ab].kind == Token::Kind::kString) {
      input = t_[ab].value;
    } else if (t_[ab].value.find_first_of(".eE") != std::string::npos) {
      input = std::strtod(t_[ab].value.c_str(), nullptr);
    } else {
      input = t_[ab].value;  // as text, so that Uint64 beyond the Int64 range parses
    }
    auto stored = ToStorage(*type, input);
    if (!stored) {
      error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR,
                        "Invalid value \"" + t_[ab].value + "\" for type " + type->BaseText()};
      return "";
    }
    return SqlLiteral(*stored);
  }
  return "ydb_cast(" + emit(ab, ae) + ", '" + type->BaseText() + "')";
}

// Writes the tokens from b up to but not including e, with a space between them. It stops as soon
// as error_ is set, also by a nested call, and the partial text returned then must not be used.
// insert_after_ and functions_ are keyed by index in the whole statement, so callers may emit it
// in pieces.
std::string Translator::emit(size_t b, size_t e) {
  std::string out;
  for (size_t i = b; i < e && !error_; ++i) {
    const Token& tok = t_[i];
    if ((tok.kind == Token::Kind::kString || tok.kind == Token::Kind::kNumber) &&
        !supportedSuffix(tok)) {
      error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR, "unsupported literal suffix in " + tok.text};
      return out;
    }
    if (!out.empty()) out += ' ';
    size_t last = i;
    switch (tok.kind) {
      case Token::Kind::kIdent: {
        std::string word = upper(tok.text);
        // Words are treated as functions only in front of a parenthesis, so a column called len
        // keeps its name.
        if (punct(i + 1, "(")) {
          size_t close = matchParen(i + 1, t_.size());
          if (close >= t_.size()) {
            error_ =
                YqlError{Ydb::StatusIds::GENERIC_ERROR, "unbalanced parentheses after " + tok.text};
            return out;
          }
          if (word == "CAST") {
            // With no AS before close, the loop below adds nothing to the type text and the `as >=
            // close` test refuses the call.
            size_t as = findTop(i + 2, close, {"AS"});
            std::string type_text;
            for (size_t k = as + 1; k < close; ++k) type_text += t_[k].text;
            auto type = Type::Parse(type_text);
            if (as >= close || !type) {
              error_ = YqlError{Ydb::StatusIds::GENERIC_ERROR,
                                "unsupported CAST target '" + type_text + "'"};
              return out;
            }
            out += "ydb_cast(" + emit(i + 2, as) + ", '" + type->BaseText() + "')";
            // The arguments are already written, so i jumps to the closing parenthesis and the
            // loop goes on after it.
            last = i = close;
            break;
          }
          if (kTypedLiterals.count(word)) {
            out += emitTypedLiteral(i, close);
            last = i = close;
            break;
          }
          // An entry for this very token beats the renaming by word, so two calls of the same
          // function can come out differently. Only the name is written here; the parenthesis and
          // the arguments follow as ordinary tokens.
          if (auto it = functions_.find(i); it != functions_.end()) {
            out += it->second;
          } else if (word == "MEDIAN") {
            out += "ydb_median";
          } else if (word == "PERCENTILE") {
            out += "ydb_percentile";
          } else if (word == "SOME") {
            out += "ydb_some";
          } else if (word == "IF") {
            out += "iif";
          } else if (word == "NVL") {
            out += "coalesce";
          } else if (word == "LEN") {
            out += "length";
          } else {
            out += tok.text;
          }
          break;
        }
        out += word == "ILIKE" ? std::string("GLOB") : tok.text;
        break;
      }
      case Token::Kind::kQuoted: {
        // A quoted token gives no hint whether it names a table or a column, so each one is
        // normalized as a path. The flag set here reaches the caller through Translate.
        std::string name = NormalizePath(tok.value, database_);
        if (name == kPartitionStatsPath) reads_partition_stats_ = true;
        out += QuoteIdentifier(name);
        break;
      }
      case Token::Kind::kString:
        // Written anew from the decoded value, since SQLite does not know the backslash escapes or
        // the @@ form of the source text.
        out += SqlLiteral(StorageValue(tok.value));
        break;
      case Token::Kind::kNumber: {
        int64_t v = 0;
        // Without this test a long real such as 99999999999999999999.5 would count as out of
        // range, since from_chars reads only its leading digits.
        bool integer = tok.value.find_first_of(".eE") == std::string::npos;
        auto [end, ec] = std::from_chars(tok.value.data(), tok.value.data() + tok.value.size(), v);
        // Only a number directly after the keyword is replaced: LIMIT 18446744073709551615 becomes
        // LIMIT -1, which SQLite takes as unlimited, and the same number after OFFSET becomes the
        // largest Int64. Elsewhere large integers are copied as they are.
        if (integer && ec != std::errc() && i > 0 && (kw(i - 1, "LIMIT") || kw(i - 1, "OFFSET"))) {
          // LIMIT/OFFSET beyond the Int64 range mean "no limit" (SQLite's limits are signed).
          out += kw(i - 1, "LIMIT") ? "-1" : "9223372036854775807";
        } else {
          out += tok.value;
        }
        break;
      }
      case Token::Kind::kParam:
        out += tok.text;
        break;
      case Token::Kind::kPunct:
        out += tok.text == "==" ? std::string("=") : tok.text;
        break;
    }
    // After a CAST or typed literal, i and last both stand on the closing parenthesis, so the text
    // to insert lands behind the whole call.
    for (size_t k = (last == i ? i : last); k <= last; ++k) {
      auto it = insert_after_.find(k);
      if (it != insert_after_.end()) out += it->second;
    }
  }
  return out;
}

// Fills out.table from the tokens first and builds the SQL from that definition, so both describe
// the same table. Only the parenthesized list is read; tokens after it have no effect.
std::optional<YqlError> Translator::translateCreate(TranslatedStatement& out) {
  size_t i = 2;
  if (kw(i, "IF") && kw(i + 1, "NOT") && kw(i + 2, "EXISTS")) {
    out.if_exists = true;
    i += 3;
  }
  if (!isName(i)) return syntaxError("CREATE TABLE: table name expected");
  out.table.path = nameOf(i++);
  if (!punct(i, "(")) return syntaxError("CREATE TABLE: column list expected");
  size_t close = matchParen(i, t_.size());
  if (close >= t_.size()) return syntaxError("CREATE TABLE: unbalanced parentheses");
  for (auto [b, e] : splitCommas(i + 1, close)) {
    if (kw(b, "PRIMARY") && kw(b + 1, "KEY") && punct(b + 2, "(")) {
      for (auto [kb, ke] : splitCommas(b + 3, matchParen(b + 2, e))) {
        if (ke - kb != 1 || !isName(kb)) return syntaxError("PRIMARY KEY: column name expected");
        out.table.primary_key.push_back(t_[kb].value);
      }
      continue;
    }
    // These entries are accepted but leave no trace in the table or in the SQL.
    if (kw(b, "INDEX") || kw(b, "FAMILY") || kw(b, "CHANGEFEED")) continue;
    if (!isName(b)) return syntaxError("CREATE TABLE: column name expected");
    ColumnDef column;
    column.name = t_[b].value;
    size_t type_end = b + 1;
    // The type runs up to the first of these keywords outside brackets: for `Id Uint64 NOT NULL`
    // it stops at NOT and the type text is Uint64. Depth keeps such a word inside brackets part of
    // the type.
    int depth = 0;
    while (type_end < e && (depth > 0 || !(kw(type_end, "NOT") || kw(type_end, "NULL") ||
                                           kw(type_end, "FAMILY") || kw(type_end, "DEFAULT")))) {
      if (punct(type_end, "(") || punct(type_end, "<")) ++depth;
      if (punct(type_end, ")") || punct(type_end, ">")) --depth;
      ++type_end;
    }
    std::string type_text;
    for (size_t k = b + 1; k < type_end; ++k) type_text += t_[k].text;
    auto type = Type::Parse(type_text);
    if (!type || type->kind == Type::Kind::kNull) {
      return syntaxError("CREATE TABLE: unsupported type '" + type_text + "' of column " +
                         column.name);
    }
    // Columns are nullable unless NOT NULL directly follows the type.
    column.type = type->AsOptional();
    if (kw(type_end, "NOT") && kw(type_end + 1, "NULL")) column.type = type->AsRequired();
    out.table.columns.push_back(std::move(column));
  }
  if (out.table.primary_key.empty()) return syntaxError("CREATE TABLE: PRIMARY KEY is required");
  // Checked after the whole list is read, because PRIMARY KEY may stand before the columns it
  // names. SQLite enforces NOT NULL on the key of a WITHOUT ROWID table, so a single nullable key
  // column makes this an ordinary rowid table, whose key can hold NULL.
  bool keys_required = true;
  for (const auto& key : out.table.primary_key) {
    auto it = std::find_if(out.table.columns.begin(), out.table.columns.end(),
                           [&](const ColumnDef& c) { return c.name == key; });
    if (it == out.table.columns.end()) {
      return syntaxError("CREATE TABLE: key column " + key + " is not defined");
    }
    keys_required = keys_required && !it->type.optional;
  }
  auto is_key = [&](const std::string& name) {
    return std::find(out.table.primary_key.begin(), out.table.primary_key.end(), name) !=
           out.table.primary_key.end();
  };
  std::string sql = "CREATE TABLE ";
  if (out.if_exists) sql += "IF NOT EXISTS ";
  sql += QuoteIdentifier(out.table.path) + " (";
  std::string triggers;
  for (const auto& column : out.table.columns) {
    sql += QuoteIdentifier(column.name) + " " + DeclType(column.type);
    if (!column.type.optional && is_key(column.name)) sql += " NOT NULL";
    sql += ", ";
    if (!column.type.optional && !is_key(column.name)) {
      // SQLite checks NOT NULL before an upsert turns into an update, which would refuse
      // UPSERTs that leave such a column out; triggers check the row as written instead.
      for (const char* event : {"INSERT", "UPDATE"}) {
        // An AFTER trigger sees the finished row. An UPSERT that leaves the column out passes if
        // the row exists, since the update keeps the old value, and is aborted if the row is new,
        // since the value is then NULL. The triggers follow CREATE TABLE in the same text, so
        // out.sql can hold several statements.
        triggers +=
            "; CREATE TRIGGER " +
            QuoteIdentifier(out.table.path + "/" + column.name + "/" + event) + " AFTER " + event +
            " ON " + QuoteIdentifier(out.table.path) + " WHEN NEW." + QuoteIdentifier(column.name) +
            " IS NULL BEGIN SELECT RAISE(ABORT, 'NOT NULL constraint failed: " + column.name +
            "'); END";
      }
    }
  }
  sql += "PRIMARY KEY (";
  for (size_t k = 0; k < out.table.primary_key.size(); ++k) {
    sql += (k ? ", " : "") + QuoteIdentifier(out.table.primary_key[k]);
  }
  // Rows then come back in key order, as YDB returns them from a single partition.
  sql += keys_required ? ")) WITHOUT ROWID" : "))";
  sql += triggers;
  out.kind = TranslatedStatement::Kind::kCreateTable;
  out.sql = std::move(sql);
  return std::nullopt;
}

// Builds the statement in order: target and columns, then the source rows, then the conflict
// clause. The table's definition is needed for that, to find the columns to convert and the key,
// so an unknown table fails here with SCHEME_ERROR.
std::optional<YqlError> Translator::translateWrite(TranslatedStatement& out) {
  const std::string verb = upper(t_[0].text);
  if (!kw(1, "INTO") || !isName(2)) return syntaxError(verb + ": INTO <table> expected");
  std::string path = nameOf(2);
  auto def = lookup_(path);
  if (def == nullptr) {
    return YqlError{Ydb::StatusIds::SCHEME_ERROR,
                    "Cannot find table 'db.[" + database_ + "/" + path +
                        "]' because it does not exist or you do not have access permissions."};
  }
  size_t i = 3;
  std::vector<std::string> columns;
  // A parenthesis before SELECT opens the source, not a column list.
  if (punct(i, "(") && !kw(i + 1, "SELECT")) {
    size_t close = matchParen(i, t_.size());
    for (auto [b, e] : splitCommas(i + 1, close)) {
      if (e - b != 1 || !isName(b)) return syntaxError(verb + ": column name expected");
      columns.push_back(t_[b].value);
    }
    i = close + 1;
  }
  if (columns.empty()) {
    // Without a list the source's values match the table's columns in the order of its definition.
    for (const auto& column : def->columns) columns.push_back(column.name);
  }
  // The verbs differ when the key exists: INSERT fails, REPLACE deletes the old row, so columns
  // left out lose their values, and UPSERT, by the clause added below, changes only the columns
  // named.
  std::string sql = verb == "REPLACE" ? "INSERT OR REPLACE INTO " : "INSERT INTO ";
  sql += QuoteIdentifier(path) + " (";
  for (size_t k = 0; k < columns.size(); ++k) sql += (k ? ", " : "") + QuoteIdentifier(columns[k]);
  sql += ") ";
  // Values that need converting for their columns are read from the source's rows, which a
  // common table expression names by position.
  const std::string rows = QuoteIdentifier("__ydb_lite_rows");
  std::string names, values;
  bool converts = false;
  for (size_t k = 0; k < columns.size(); ++k) {
    std::string name = QuoteIdentifier(std::to_string(k));
    std::string value = storedAs(*def, columns[k], name);
    // storedAs returns its input unchanged when there is nothing to convert, so a difference means
    // a floating column. One such column sends the whole source through the common table
    // expression.
    converts = converts || value != name;
    names += (k ? ", " : "") + name;
    values += (k ? ", " : "") + value;
  }
  const bool select_source = kw(i, "SELECT") || (punct(i, "(") && kw(i + 1, "SELECT"));
  // SQLite needs a WHERE before ON CONFLICT to parse an upsert from a SELECT.
  if (converts) {
    // With d a Double, UPSERT INTO t (k, d) VALUES (1, 2.5) becomes WITH rows (0, 1) AS (VALUES
    // (1, 2.5)) INSERT INTO t (k, d) SELECT 0, ydb_cast(1, 'Double') FROM rows WHERE true, where
    // the selected 0 and 1 are quoted column names, not numbers.
    sql = "WITH " + rows + " (" + names + ") AS (" + emit(i, t_.size()) + ") " + sql + "SELECT " +
          values + " FROM " + rows + " WHERE true";
  } else if (verb == "UPSERT" && select_source) {
    // Wrapped in a subquery so that the WHERE can follow whatever clause the SELECT ends with, be
    // it a WHERE of its own or a LIMIT.
    sql += "SELECT * FROM (" + emit(i, t_.size()) + ") WHERE true";
  } else {
    sql += emit(i, t_.size());
  }
  if (verb == "UPSERT") {
    std::string updates;
    for (const auto& column : columns) {
      // Key columns are left out because they already equal those of the row in conflict. If only
      // key columns were written there is nothing to update, and the conflict is ignored.
      if (std::find(def->primary_key.begin(), def->primary_key.end(), column) !=
          def->primary_key.end()) {
        continue;
      }
      updates += (updates.empty() ? "" : ", ") + QuoteIdentifier(column) + " = excluded." +
                 QuoteIdentifier(column);
    }
    sql += updates.empty() ? " ON CONFLICT DO NOTHING" : " ON CONFLICT DO UPDATE SET " + updates;
  }
  out.kind = TranslatedStatement::Kind::kModify;
  out.sql = std::move(sql);
  return std::nullopt;
}

// Copies the statement through emit except for the right-hand sides in SET, which storedAs wraps
// for floating columns: with d a Double, SET d = d + 1 becomes SET d = ydb_cast(d + 1, 'Double').
std::optional<YqlError> Translator::translateUpdate(TranslatedStatement& out) {
  out.kind = TranslatedStatement::Kind::kModify;
  const size_t end = t_.size();
  const size_t set = findTop(1, end, {"SET"});
  auto def = isName(1) ? lookup_(nameOf(1)) : nullptr;
  if (def == nullptr || set == end) {
    out.sql = emit(0, end);  // SQLite tells what is wrong
    return std::nullopt;
  }
  const size_t where = findTop(set + 1, end, {"WHERE"});
  std::string sql = emit(0, set + 1);
  const char* separator = " ";
  for (auto [b, e] : splitCommas(set + 1, where)) {
    sql += separator;
    separator = ", ";
    // A conversion needs the plain form: a name, = and at least one more token. Other forms, such
    // as a parenthesized column list, are written without one.
    if (e - b > 2 && isName(b) && punct(b + 1, "=")) {
      sql += emit(b, b + 2) + " " + storedAs(*def, t_[b].value, emit(b + 2, e));
    } else {
      sql += emit(b, e);
    }
  }
  if (where < end) {
    // Appended, not concatenated: g++ 12 at -O3 misreads " " + text as an overlapping copy.
    sql += ' ';
    sql += emit(where, end);
  }
  out.sql = std::move(sql);
  return std::nullopt;
}

std::optional<YqlError> Translator::checkOffsets() const {
  // YQL's paging is LIMIT n [OFFSET m | , m]: an OFFSET belongs to the LIMIT before it on its
  // level, and no clause keyword may stand between them.
  static const std::set<std::string> kClauses = {"SELECT", "FROM",  "WHERE", "GROUP", "HAVING",
                                                 "ORDER",  "UNION", "JOIN",  "ON",    "OFFSET"};
  for (size_t i = 0; i < t_.size(); ++i) {
    if (!kw(i, "OFFSET")) continue;
    int depth = 0;
    bool limited = false;
    // Walks back from the OFFSET. A closing parenthesis enters a nested level, whose tokens are
    // skipped; an opening one at depth 0 means the start of this level. In SELECT * FROM (SELECT 1
    // LIMIT 5) OFFSET 2 the inner LIMIT is therefore passed over, FROM ends the walk and the
    // OFFSET is refused.
    for (size_t k = i; k-- > 0;) {
      if (punct(k, ")")) ++depth;
      if (punct(k, "(") && depth-- == 0) break;
      if (depth > 0) continue;
      if (kw(k, "LIMIT")) {
        limited = true;
        break;
      }
      // Only unquoted words count, so a column quoted as `from` does not end the walk.
      if (t_[k].kind == Token::Kind::kIdent && kClauses.contains(upper(t_[k].text))) break;
    }
    if (!limited) return syntaxError("OFFSET without LIMIT: YQL takes LIMIT n OFFSET m");
  }
  return std::nullopt;
}

// Needs at least one token, as t_[0] is read without a check. On an error the content of `out` may
// be half filled and must be ignored.
std::optional<YqlError> Translator::Translate(TranslatedStatement& out) {
  if (auto error = checkOffsets()) return error;
  const std::string head = upper(t_[0].text);
  std::optional<YqlError> result;
  if (head == "PRAGMA" || head == "COMMIT" || head == "BEGIN" || head == "ROLLBACK" ||
      head == "USE") {
    // out.sql is not set for these; the kind alone tells the caller there is nothing to run.
    out.kind = TranslatedStatement::Kind::kNoop;
  } else if (head == "CREATE" && kw(1, "TABLE")) {
    result = translateCreate(out);
  } else if (head == "DROP" && kw(1, "TABLE")) {
    size_t i = 2;
    if (kw(i, "IF") && kw(i + 1, "EXISTS")) {
      out.if_exists = true;
      i += 2;
    }
    if (!isName(i)) return syntaxError("DROP TABLE: table name expected");
    out.table.path = nameOf(i);
    out.kind = TranslatedStatement::Kind::kDropTable;
    out.sql = std::string("DROP TABLE ") + (out.if_exists ? "IF EXISTS " : "") +
              QuoteIdentifier(out.table.path);
  } else if (head == "UPSERT" || head == "REPLACE" || head == "INSERT") {
    result = translateWrite(out);
  } else if (head == "UPDATE") {
    result = translateUpdate(out);
  } else if (head == "DELETE") {
    out.kind = TranslatedStatement::Kind::kModify;
    out.sql = emit(0, t_.size());
  } else if (head == "SELECT" || (head == "(" && kw(1, "SELECT"))) {
    // For a SELECT in parentheses the analysis covers only what stands between them, while emit
    // writes the whole statement with the parentheses and anything after them.
    size_t b = head == "(" ? 1 : 0;
    auto columns = analyzeSelect(b, head == "(" ? matchParen(0, t_.size()) : t_.size());
    for (auto& column : columns) out.column_types.push_back(column.type);
    out.kind = TranslatedStatement::Kind::kSelect;
    out.sql = emit(0, t_.size());
  } else {
    return syntaxError("unsupported statement '" + t_[0].text + "'");
  }
  // Checked after the dispatch because a method may return success although emit failed inside it.
  // The partition flag is also complete only now, as emit sets it on the way.
  if (error_) return error_;
  out.reads_partition_stats = reads_partition_stats_;
  return result;
}

}  // namespace tools::ydb_lite::detail
