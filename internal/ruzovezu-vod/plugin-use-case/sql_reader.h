// Reading statement results over the SQL handle: the single value of a count, or one text column.
// (Rows as JSON are read by row_encoder.h.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "ydb/sql.h"

namespace internal::ruzovezu_vod::plugin_use_case {

// The first column of the first row as a signed 64-bit integer (a count).
base::Result<int64_t> ReadInt64(ydb::Rows& rows);

// The first column of every row as text.
base::Result<std::vector<std::string>> ReadStrings(ydb::Rows& rows);

}  // namespace internal::ruzovezu_vod::plugin_use_case
