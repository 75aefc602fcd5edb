/*
 * Finds this connector's release version in the compiled-in registry and stores it for the whole
 * process. The lookup takes the document as an argument, so it also works on other registry texts.
 */
#include "cmd/registry.h"

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <cstdlib>
#include <iostream>

#include "cmd/embedded_files.h"
#include "config/config.h"
#include "zeduve/tools/version.h"

namespace cmd {

std::string_view ConnectorsJson() { return EmbeddedFiles().at("CONNECTORS.json"); }

base::Result<std::string> ConnectorVersion(std::string_view document,
                                           std::string_view connector_key) {
  // With an error code passed in, malformed JSON comes back as a failed result; without one
  // `parse` would throw.
  boost::system::error_code error;
  boost::json::value registry = boost::json::parse(document, error);
  if (error) return base::Fail(base::Error::New(error.message()));
  const auto* rows = registry.if_object();
  if (rows == nullptr) return base::Fail(base::Error::New("registry is not a JSON object"));
  const auto* row = rows->if_contains(connector_key);
  if (row == nullptr) {
    return base::Fail(
        base::Errorf("cannot find key for plugin {} in CONNECTORS.json file", connector_key));
  }
  // A row that is not an object or has no "version" succeeds with an empty string, as
  // `{"database_ydb":{}}` does. A "version" of another type, null included, fails.
  const auto* fields = row->if_object();
  const auto* version = fields ? fields->if_contains("version") : nullptr;
  if (version == nullptr) return std::string();
  if (!version->is_string()) {
    return base::Fail(base::Error::New("registry row \"version\" is not a text"));
  }
  return std::string(version->as_string());
}

void initVersion() {
  auto version = ConnectorVersion(ConnectorsJson(), config::ConnectorKey);
  if (!version) {
    std::cerr << version.error().Text() << std::endl;
    std::abort();
  }
  zeduve::tools::SetVersion(*version);
}

}  // namespace cmd
