/*
 * Reads small statement results through Rows: a single integer or a list of texts. Both readers
 * ask Rows for its error once Next returns false, since a false Next alone does not tell the end
 * of a result from a failure.
 */
#include "internal/ruzovezu-vod/plugin-use-case/sql_reader.h"

#include <limits>

namespace internal::ruzovezu_vod::plugin_use_case {

base::Result<int64_t> ReadInt64(ydb::Rows& rows) {
  if (!rows.Next()) {
    if (base::Error err = rows.Err()) return base::Fail(err);
    return base::Fail(base::Errorf("ydb: no rows in result set"));
  }
  // Taken as a copy before the rest is read, because FinishStatement moves the rows past this one.
  const ydb::Value value = rows.Values().at(0);
  FinishStatement(rows);
  if (value.IsNull()) return base::Fail(base::Errorf("ydb: cannot read NULL as an integer"));
  const ydb::Type& type = value.type().Unwrapped();
  if (type.kind() == ydb::Type::Kind::kPrimitive && ydb::IsUnsignedInteger(type.primitive())) {
    const uint64_t count = value.Uint64();
    // The largest value accepted is 9223372036854775807; one more would turn negative in the cast
    // below.
    if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(base::Errorf("ydb: {} does not fit a signed 64-bit integer", count));
    }
    return static_cast<int64_t>(count);
  }
  int64_t count = 0;
  if (base::Error err = ydb::Scan(value, &count)) return base::Fail(err);
  return count;
}

void FinishStatement(ydb::Rows& rows) {
  // A failure here ends a statement whose answer the caller already has; Close reports nothing
  // more about it, and a failed statement's session is not kept.
  while (rows.Next()) {
  }
}

base::Result<std::vector<std::string>> ReadStrings(ydb::Rows& rows) {
  std::vector<std::string> out;
  while (rows.Next()) {
    std::string text;
    if (base::Error err = ydb::Scan(rows.Values().at(0), &text)) return base::Fail(err);
    out.push_back(std::move(text));
  }
  // Without this, a result that broke off would pass for a complete, shorter list.
  if (base::Error err = rows.Err()) return base::Fail(err);
  return out;
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
