#include "zeduve/tools/types/info.h"

namespace zeduve::tools::types {

std::string GetFieldValue(const std::vector<FieldValue>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (field.Name != name) continue;
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const std::string& value = field.Value;
    const size_t begin = value.find_first_not_of(kSpace);
    if (begin == std::string::npos) return {};
    return value.substr(begin, value.find_last_not_of(kSpace) - begin + 1);
  }
  return {};
}

std::string_view ToString(ColumnType type) {
  switch (type) {
    case ColumnTypeNumber:
      return "int";
    case ColumnTypeDate:
      return "timestamp";
    case ColumnTypeBoolean:
      return "bool";
    default:
      return "string";
  }
}

}  // namespace zeduve::tools::types
