#include "internal/ruzovezu-vod/plugin-use-case/row_encoder.h"

#include <algorithm>

namespace internal::ruzovezu_vod::plugin_use_case {

RowEncoder::RowEncoder(const std::vector<zeduve::tools::types::ColumnInfo>& columns,
                       const std::function<bool(std::string_view)>& excluded) {
  for (size_t i = 0; i < columns.size(); ++i) {
    types_.push_back(columns[i].Type);
    kinds_.push_back(LoadKindOf(columns[i].Type));
    if (excluded(columns[i].Type)) continue;
    std::erase_if(members_, [&](const Member& m) { return m.name == columns[i].Name; });
    types::json::Writer key;
    key.String(columns[i].Name);
    members_.push_back({columns[i].Name, i, key.Take() + ':'});
  }
  std::sort(members_.begin(), members_.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
}

base::Error RowEncoder::Check(const std::vector<ydb::Column>& columns) const {
  if (columns.size() != kinds_.size()) {
    return base::Errorf("ydb: scan into {} destinations, but the row has {} columns", kinds_.size(),
                        columns.size());
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string type = columns[i].type->Text();
    const LoadKind kind = LoadKindOf(UnwrapTypeText(type));
    if (kind != kinds_[i] && kinds_[i] != LoadKind::kClientValue) {
      return base::Errorf("ydb: column {} ({}): cannot scan {} into the destination of a {}", i,
                          columns[i].name, type, types_[i]);
    }
  }
  return {};
}

base::Error RowEncoder::Write(types::json::Writer& w, const ydb::Row& row) const {
  w.BeginObject();
  for (const Member& member : members_) {
    w.RawKey(member.key);
    if (auto err = WriteLoadValue(w, kinds_[member.column], row[member.column])) {
      return base::Wrap(err, fmt::format("ydb: column {} ({})", member.column, member.name));
    }
  }
  w.EndObject();
  return {};
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
