#include "internal/ruzovezu-vod/builder/dialect.h"

#include <string>

namespace internal::ruzovezu_vod::builder {

namespace sql = zeduve::cache_connector::builder::sql;

sql::DialectOptions DialectOptions() {
  sql::DialectOptions options = sql::DefaultDialectOptions();
  options.identifier_quote = '`';
  options.backslash_escapes = true;
  return options;
}

void RegisterDialect() { sql::RegisterDialect(std::string(kDialectName), DialectOptions()); }

}  // namespace internal::ruzovezu_vod::builder
