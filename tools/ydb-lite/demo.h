// The demo dataset of ydb-lite: a small shop whose tables use every supported type, with NULLs.
#pragma once

#include <optional>
#include <string>

#include "tools/ydb-lite/engine.h"

namespace tools::ydb_lite {

// The YQL script that creates and fills the demo tables (shop/customers, shop/products,
// shop/orders, shop/events).
const std::string& DemoScript();

// Runs DemoScript on `engine`.
std::optional<QueryError> LoadDemo(Engine& engine);

}  // namespace tools::ydb_lite
