/*
 * Turns database rows into JSON text. An encoder is built from the columns: it keeps a kind for
 * each column and a name-sorted list of the members to write, so that writing a row only walks
 * that list, copies ready-made keys and picks values by column index. ReadJsonRows drives an
 * encoder over a result and cuts the growing text into pieces. It does not call Check itself, so
 * an encoder built from other columns than the result's is to be checked beforehand.
 */
#include "internal/ruzovezu-vod/plugin-use-case/row_encoder.h"

#include <algorithm>

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

// A piece of a JSON array of rows is closed once it holds this much: large enough that handing
// pieces on costs nothing, small enough that no buffer of an answer's size is ever needed.
constexpr size_t kPieceBytes = 1 << 20;

// Kinds and exclusions are chosen by unwrapped type text, so the wrapping is taken off here,
// before the constructor sees the column.
std::vector<RowEncoder::Column> resultColumns(const std::vector<ydb::Column>& columns) {
  std::vector<RowEncoder::Column> out;
  out.reserve(columns.size());
  for (const ydb::Column& column : columns) {
    out.push_back({column.name, std::string(UnwrapTypeText(column.type->Text()))});
  }
  return out;
}

}  // namespace

RowEncoder::RowEncoder(const std::vector<Column>& columns, KindOf kind_of, const Excluded& excluded)
    : kind_of_(kind_of) {
  for (size_t i = 0; i < columns.size(); ++i) {
    // Excluded columns get their entries too: both lists are indexed by the column's position in
    // the result, and a gap would shift every later column.
    types_.push_back(columns[i].type);
    kinds_.push_back(kind_of(columns[i].type));
    if (excluded && excluded(columns[i].type)) continue;
    // Runs after the exclusion test, so only a column that is written itself can displace an
    // earlier one of its name.
    std::erase_if(members_, [&](const Member& m) { return m.name == columns[i].name; });
    types::json::Writer key;
    key.String(columns[i].name);
    members_.push_back({columns[i].name, i, key.Take() + ':'});
  }
  // Sorts by the raw name, not by the escaped key. Names are unique by now, so the order is fully
  // determined.
  std::sort(members_.begin(), members_.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
}

RowEncoder RowEncoder::ForLoad(const std::vector<zeduve::tools::types::ColumnInfo>& columns,
                               const Excluded& excluded) {
  std::vector<Column> load;
  load.reserve(columns.size());
  for (const auto& column : columns) load.push_back({column.Name, column.Type});
  return RowEncoder(load, LoadKindOf, excluded);
}

RowEncoder RowEncoder::ForPage(const std::vector<ydb::Column>& columns, const Excluded& excluded) {
  return RowEncoder(resultColumns(columns), PageKindOf, excluded);
}

RowEncoder RowEncoder::ForAggregate(const std::vector<ydb::Column>& columns) {
  return RowEncoder(
      resultColumns(columns), [](std::string_view) { return ValueKind::kClientValue; }, nullptr);
}

base::Error RowEncoder::Check(const std::vector<ydb::Column>& columns) const {
  if (columns.size() != kinds_.size()) {
    return base::Errorf("ydb: scan into {} destinations, but the row has {} columns", kinds_.size(),
                        columns.size());
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string type = columns[i].type->Text();
    const ValueKind kind = kind_of_(UnwrapTypeText(type));
    // Kinds are compared, not type texts, so a result may differ from the discovered type as long
    // as it is read the same way.
    if (kind != kinds_[i] && kinds_[i] != ValueKind::kClientValue) {
      return base::Errorf("ydb: column {} ({}): cannot scan {} into the destination of a {}", i,
                          columns[i].name, type, types_[i]);
    }
  }
  return {};
}

// After a failure the writer holds an unfinished object, so the caller has to drop its text, as
// ReadJsonRows does.
base::Error RowEncoder::Write(types::json::Writer& w, const ydb::Row& row) const {
  w.BeginObject();
  for (const Member& member : members_) {
    w.RawKey(member.key);
    if (auto err = WriteValue(w, kinds_[member.column], row[member.column])) {
      return base::Wrap(err, fmt::format("ydb: column {} ({})", member.column, member.name));
    }
  }
  w.EndObject();
  return {};
}

base::Result<std::optional<zeduve::tools::types::JsonRows>> ReadJsonRows(
    const base::Context& ctx, ydb::Rows& rows, const RowEncoder& encoder) {
  types::json::Writer w;
  w.BeginArray();
  zeduve::tools::types::JsonRows out;
  size_t count = 0;
  while (rows.Next()) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (auto err = encoder.Write(w, rows.CurrentRow())) return base::Fail(err);
    ++count;
    // Tested after a whole row, so a piece can exceed the limit by up to one row. The opening
    // bracket is in the first piece and the closing one in the last: only all pieces joined in
    // order are a JSON array.
    if (w.str().size() >= kPieceBytes) {
      out.pieces.push_back(w.Take());
      // The answer is a large one: the next piece grows to its size without copying.
      w.Reserve(kPieceBytes + kPieceBytes / 8);
    }
  }
  // A result that breaks off must not pass for a short one.
  if (base::Error err = rows.Err()) return base::Fail(err);
  // The opening bracket already written is dropped here: no rows gives nullopt, not an empty
  // array.
  if (count == 0) return std::nullopt;
  w.EndArray();
  out.pieces.push_back(w.Take());
  return out;
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
