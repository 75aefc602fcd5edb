// The commands of the program: `run`, `echo` and `version`.
#pragma once

#include <string>

namespace cmd {

// Start-up and dispatch; returns the process's exit status.
int Main(int argc, char** argv);

// Prints the environment prefix, the default configuration path and the configuration in
// `format` ("env", "yaml", anything else JSON).
void Echo(const std::string& format);

// Runs the service until SIGINT or SIGTERM; returns the exit status.
int Run();

}  // namespace cmd
