// The load's rows as JSON text, written straight from the database's values.
//
// What a row object holds is worked out once per query from the discovered columns: the columns
// that are not excluded, of two with the same name the later one, in byte order of their names,
// each written by the kind its type selects.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/ruzovezu-vod/plugin-use-case/values.h"
#include "ydb/query.h"
#include "zeduve/tools/types/info.h"

namespace internal::ruzovezu_vod::plugin_use_case {

class RowEncoder {
 public:
  // `excluded` tells the unwrapped type texts whose columns are read but not written.
  RowEncoder(const std::vector<zeduve::tools::types::ColumnInfo>& columns,
             const std::function<bool(std::string_view)>& excluded);

  // Rows are read into one destination per discovered column: a result set must have as many
  // columns, each of a type its destination takes.
  base::Error Check(const std::vector<ydb::Column>& columns) const;

  // Appends the row as one JSON object.
  base::Error Write(types::json::Writer& w, const ydb::Row& row) const;

 private:
  struct Member {
    std::string name;
    size_t column;
    std::string key;  // the name as JSON text with its colon, escaped once per query
  };

  std::vector<std::string> types_;  // unwrapped type text per discovered column
  std::vector<LoadKind> kinds_;     // per discovered column
  std::vector<Member> members_;     // what a row object holds, in key order
};

}  // namespace internal::ruzovezu_vod::plugin_use_case
