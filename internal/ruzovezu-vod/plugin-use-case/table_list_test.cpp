/*
 * Checks how SchemeOf cuts a table's folder out of its path, for databases written with and
 * without the leading slash, for an empty database and for paths outside the database.
 */
#include "internal/ruzovezu-vod/plugin-use-case/table_list.h"

#include <gtest/gtest.h>

namespace internal::ruzovezu_vod::plugin_use_case {
namespace {

TEST(TableListTest, FoldersBetweenTheDatabaseAndTheTable) {
  struct Case {
    std::string database;
    std::string path;
    std::string table;
    std::string scheme;
  } cases[] = {
      {"/local", "/local/sales/2024/orders", "orders", "sales/2024"},
      {"local", "/local/sales/2024/orders", "orders", "sales/2024"},
      {"/local", "/local/orders", "orders", ""},
      {"/local", "/other/sales/orders", "orders", ""},
      {"", "/orders", "orders", ""},
      {"", "/local/orders", "orders", "local"},
      // A path that does not end with its table's name keeps its last part.
      {"/local", "/local/sales/old_orders", "orders", "sales/old_orders"},
  };
  // The database and path are added to the failure message, since all cases share this one
  // expectation.
  for (const auto& c : cases) {
    EXPECT_EQ(SchemeOf(c.database, c.path, c.table), c.scheme) << c.database << " " << c.path;
  }
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_use_case
