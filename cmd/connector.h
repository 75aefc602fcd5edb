// What makes this build the YDB connector. The service skeleton (commands, wiring, HTTP API,
// registration, logging) is the same for every connector of the platform; this sets the parts
// that are not.
#pragma once

namespace cmd {

// Registers the "ydb" SQL dialect of aggregate queries and sets the use-case hook of the
// component container to the YDB use case. Call once at start, before `Run`.
void RegisterConnector();

}  // namespace cmd
