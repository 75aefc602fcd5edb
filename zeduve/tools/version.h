// The connector's version: a process-wide text set once at start-up from the connector registry
// compiled into the program, read by the version command, the health check, the logger, discovery
// registration and the tracer.
#pragma once

#include <string>

namespace zeduve::tools {

// Sets the process-wide version text. Thread-safe.
void SetVersion(std::string version);
// The version exactly as set; empty before `SetVersion`. Thread-safe.
std::string Version();
// The version, or "1.0.0" when it is empty: what the health check, the logger and the tracer show.
std::string VersionOrDefault();

}  // namespace zeduve::tools
