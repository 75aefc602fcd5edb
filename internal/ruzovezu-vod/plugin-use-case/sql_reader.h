// Reading statement results over the SQL handle: every row into a map from column name to
// value, or the single value of a count, or one text column.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ydb/sql.h"
#include "zeduve/tools/types/value.h"

namespace internal::ruzovezu_vod::plugin_use_case {

// The value of a column in a row map, given the column's type text as the handle reports it;
// nullopt leaves the column out.
using ColumnValue = std::function<std::optional<zeduve::tools::types::Value>(
    std::string_view type_text, const ydb::Value& value)>;

// Every row of the current result set as a map; of two columns with the same name the later one
// wins. Stops with the context's error when `ctx` ends between rows, and fails with the result's
// error when reading it fails.
base::Result<std::vector<zeduve::tools::types::Row>> ReadRowMaps(const base::Context& ctx,
                                                                 ydb::Rows& rows,
                                                                 const ColumnValue& column_value);

// The first column of the first row as a signed 64-bit integer (a count).
base::Result<int64_t> ReadInt64(ydb::Rows& rows);

// The first column of every row as text.
base::Result<std::vector<std::string>> ReadStrings(ydb::Rows& rows);

}  // namespace internal::ruzovezu_vod::plugin_use_case
