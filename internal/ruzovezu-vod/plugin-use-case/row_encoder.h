// Rows as JSON text, written straight from the database's values.
//
// What a row object holds is worked out once per query from the columns: the columns that are
// written, of two with the same name the later one, in byte order of their names, each written by
// the kind its type selects. The load, the row preview and the aggregate rows differ only in
// which columns they write and by which kinds (see values.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/ruzovezu-vod/plugin-use-case/values.h"
#include "ydb/query.h"
#include "ydb/sql.h"
#include "zeduve/tools/types/info.h"

namespace internal::ruzovezu_vod::plugin_use_case {

class RowEncoder {
 public:
  // A column's kind, by its unwrapped type text.
  using KindOf = ValueKind (*)(std::string_view unwrapped_type);
  // Whether columns of an unwrapped type text are read but left out of the rows.
  using Excluded = std::function<bool(std::string_view unwrapped_type)>;

  struct Column {
    std::string name;
    std::string type;  // unwrapped type text
  };

  RowEncoder(const std::vector<Column>& columns, KindOf kind_of, const Excluded& excluded);

  // The load's: the discovered columns, by the load's kinds.
  static RowEncoder ForLoad(const std::vector<zeduve::tools::types::ColumnInfo>& columns,
                            const Excluded& excluded);
  // The row preview's: a result's columns, by the preview's kinds.
  static RowEncoder ForPage(const std::vector<ydb::Column>& columns, const Excluded& excluded);
  // Aggregate rows: every column of a result, as the client reads it.
  static RowEncoder ForAggregate(const std::vector<ydb::Column>& columns);

  // Rows are read into one destination per column: a result set must have as many columns, each
  // of a type whose kind is the destination's (any type fits a client value's).
  base::Error Check(const std::vector<ydb::Column>& columns) const;

  // Appends the row as one JSON object.
  base::Error Write(types::json::Writer& w, const ydb::Row& row) const;

 private:
  struct Member {
    std::string name;
    size_t column;
    std::string key;  // the name as JSON text with its colon, escaped once per query
  };

  KindOf kind_of_;
  std::vector<std::string> types_;  // unwrapped type text per column
  std::vector<ValueKind> kinds_;    // per column
  std::vector<Member> members_;     // what a row object holds, in key order
};

// Every row of the current result set of `rows` as a JSON array, in pieces of about a megabyte;
// nullopt when there is no row. Stops with the context's error when `ctx` ends between rows, and
// fails with the result's error when reading it fails.
base::Result<std::optional<zeduve::tools::types::JsonRows>> ReadJsonRows(const base::Context& ctx,
                                                                         ydb::Rows& rows,
                                                                         const RowEncoder& encoder);

}  // namespace internal::ruzovezu_vod::plugin_use_case
