/*
 * Builds the options of the "ydb" dialect from the connector's defaults, registers them under that
 * name, and joins multi-segment table paths into one name.
 */
#include "internal/ruzovezu-vod/builder/dialect.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>

namespace internal::ruzovezu_vod::builder {

namespace sql = zeduve::cache_connector::builder::sql;

sql::DialectOptions DialectOptions() {
  sql::DialectOptions options = sql::DefaultDialectOptions();
  options.identifier_quote = '`';
  options.backslash_escapes = true;
  options.is_null_only = true;
  return options;
}

void RegisterDialect() { sql::RegisterDialect(std::string(kDialectName), DialectOptions()); }

void CollapseTablePaths(std::vector<zeduve::tools::types::Rule>& rule_group) {
  for (auto& rule : rule_group) {
    rule.TableName = {fmt::format("{}", fmt::join(rule.TableName, "/"))};
    // A one-segment or empty join table stays as it is, while TableName is rewritten even when
    // empty, becoming one empty segment.
    if (rule.JoinTable && rule.JoinTable->size() > 1) {
      rule.JoinTable = std::vector<std::string>{fmt::format("{}", fmt::join(*rule.JoinTable, "/"))};
    }
  }
}

}  // namespace internal::ruzovezu_vod::builder
