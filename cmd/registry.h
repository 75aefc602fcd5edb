// The connector registry compiled into the program ("CONNECTORS.json"): the release version and
// deployment port of each connector of the product family.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace cmd {

// The registry document as compiled in.
std::string_view ConnectorsJson();

// The "version" of the row `connector_key` of `document`; fails with the decoder's message, or
// "cannot find key for plugin <key> in CONNECTORS.json file".
base::Result<std::string> ConnectorVersion(std::string_view document,
                                           std::string_view connector_key);

// Sets the process-wide connector version from the compiled-in registry. A registry that cannot
// be read is a build defect: the process ends abnormally.
void initVersion();

}  // namespace cmd
