// Describing the tables of a database for the table list.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "ydb/driver.h"
#include "zeduve/tools/remote/plugin-client/plugin_client.h"

namespace internal::ruzovezu_vod::plugin_use_case {

// How many tables the table list describes at once over its one connection.
inline constexpr size_t kDescribeConcurrency = 8;

// The folders between the database and a table: the table "orders" at "/local/sales/2024/orders"
// of the database "/local" (or "local") is in "sales/2024"; a path outside the database has none.
std::string SchemeOf(std::string_view database, std::string_view path, std::string_view table);

// Describes the tables at `paths` through the driver's table service, with up to `concurrency`
// describe operations at once. Returns the tables that could be described, in path order, each
// with its folder relative to `database` (the "database" field as sent).
std::vector<zeduve::tools::remote::plugin_client::TableListResponseTable> DescribeTables(
    const base::Context& ctx, ydb::Driver& driver, const std::string& database,
    const std::vector<std::string>& paths, size_t concurrency = kDescribeConcurrency);

}  // namespace internal::ruzovezu_vod::plugin_use_case
