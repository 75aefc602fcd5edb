/*
 * Builds the attributes that describe this process in traces and installs them process-wide.
 * Defaults come first, then OTEL_RESOURCE_ATTRIBUTES, then the service's name and version.
 */
#include "internal/tools/tracer/tracer.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/trace/trace.h"
#include "config/config.h"
#include "zeduve/tools/version.h"

namespace internal::tools::tracer {
namespace {

base::trace::Resource newResource() {
  base::trace::Resource resource = {
      {"telemetry.sdk.language", "cpp"},
      {"telemetry.sdk.name", "ruzovezu-vod-trace"},
  };
  // "key1=value1,key2=value2"; entries without "=" are ignored.
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES")) {
    std::string_view rest = env;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view entry = rest.substr(0, comma);
      // Advances before the checks below, so a skipped entry cannot stall the loop.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      size_t equals = entry.find('=');
      if (equals == std::string_view::npos || equals == 0) continue;
      // Splits at the first '=', and a repeated key keeps its last value.
      resource[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
    }
  }
  // Set last so that the environment cannot replace them.
  resource["service.name"] = std::string(config::ServiceName);
  resource["service.version"] = zeduve::tools::VersionOrDefault();
  return resource;
}

}  // namespace

void InitTracer() { base::trace::SetResource(newResource()); }

}  // namespace internal::tools::tracer
