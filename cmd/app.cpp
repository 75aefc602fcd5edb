/*
 * Parses the command line, loads the configuration and dispatches to one of three subcommands.
 * Main tunes the allocator first, and loads the configuration before it sets up the logger, which
 * takes its path and level from it. This set-up precedes the dispatch, so `echo` and `version`
 * also end with status 1 when the configuration cannot be loaded.
 */
#include "cmd/app.h"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include "cmd/allocator.h"
#include "cmd/connector.h"
#include "cmd/registry.h"
#include "config/config.h"
#include "internal/tools/tracer/tracer.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "zeduve/tools/version.h"

namespace cmd {
namespace {

// The user's home folder: $HOME, else the password database's entry (services often run without
// HOME set); empty when neither knows.
std::string homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A missing entry also returns 0, with `found` left null, hence both tests. `pw_dir` points into
  // `buffer`, so it is copied into the returned string before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// "~/x" becomes the home folder's x; a relative path is made absolute.
std::string expandPath(const std::string& path) {
  // Without --config the path is empty and reaches config::Initialize that way.
  if (path.empty()) return path;
  std::filesystem::path expanded = path;
  if (path.rfind("~/", 0) == 0) {
    if (const std::string home = homeFolder(); !home.empty()) {
      // With home /home/u, "~/a/b.yaml" becomes "/home/u/a/b.yaml". Dropping both characters
      // matters: "/a/b.yaml" would count as absolute and replace the home folder.
      expanded = std::filesystem::path(home) / path.substr(2);
    }
  }
  return std::filesystem::absolute(expanded).lexically_normal().string();
}

}  // namespace

void Echo(const std::string& format) {
  std::cout << fmt::format("ENV prefix: {} \nDefault config path: {}\n", config::EnvPrefix,
                           config::DefaultConfigPath);
  std::cout << config::Marshal(format) << '\n';
  std::cout.flush();
}

int Main(int argc, char** argv) {
  TuneAllocator();
  initVersion();

  CLI::App app{"Connector service between the analytics platform and YDB", "ruzovezu-vod"};
  std::string config_path;
  app.add_option("--config", config_path, "Config path");
  CLI::App* run = app.add_subcommand("run", "Run server");
  CLI::App* echo = app.add_subcommand("echo", "echo config");
  std::string format;
  echo->add_option("--format", format, "What format to use for output: env/yaml/json");
  CLI::App* version = app.add_subcommand("version", "Version");
  // Registering the same variable on each subcommand lets --config stand before or after the
  // subcommand's name.
  for (CLI::App* command : {run, echo, version}) {
    command->add_option("--config", config_path, "Config path");
  }
  app.require_subcommand(1, 1);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    // CallForHelp derives from ParseError, so it must be caught first; exit prints the help and
    // returns 0.
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::cerr << "ruzovezu-vod: error: " << error.what()
              << "\nRun with --help for more information.\n";
    return 1;
  }

  if (base::Error err = config::Initialize(expandPath(config_path))) {
    std::cerr << err.Text() << std::endl;
    return 1;
  }
  internal::tools::tracer::InitTracer();
  RegisterConnector();
  const config::Config& settings = config::Get();
  zeduve::tools::logging::system_logger::DefaultSystemLoggerInit(
      settings.Log.Path, config::ServiceName, settings.Log.Lvl);

  // A subcommand converts to true when it was given on the command line.
  if (*echo) {
    Echo(format);
    return 0;
  }
  if (*version) {
    std::cout << fmt::format("Version: {}\n", zeduve::tools::Version());
    return 0;
  }
  if (*run) return Run();
  return 1;
}

}  // namespace cmd
