// Reading statement results over the SQL handle: the single value of a count, or one text column.
// (Rows as JSON are read by row_encoder.h.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "ydb/sql.h"

namespace internal::ruzovezu_vod::plugin_use_case {

// The first column of the first row as a signed 64-bit integer (a count). The statement is read
// to its end, so that its session serves the handle's next statement.
base::Result<int64_t> ReadInt64(ydb::Rows& rows);

// Reads what is left of a result that has no rows the caller wants (a count's end, a probe that
// selects none). A statement read to its end gives its session back to the handle; one left
// unfinished is cancelled when its rows close, and its session is deleted rather than kept (the
// server answers a session whose cancellation it has not seen yet with SESSION_BUSY), so that the
// next statement pays for a new one. For results of a few rows only: it reads every row left.
void FinishStatement(ydb::Rows& rows);

// The first column of every row as text.
base::Result<std::vector<std::string>> ReadStrings(ydb::Rows& rows);

}  // namespace internal::ruzovezu_vod::plugin_use_case
