// ydb-lite: a development and test server that speaks YDB's public gRPC API over SQLite.
#include <yaml-cpp/yaml.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>

#include "protos/ydb_status_codes.pb.h"
#include "tools/ydb-lite/demo.h"
#include "tools/ydb-lite/server.h"

namespace {

using tools::ydb_lite::ServerOptions;

// Accepts a status name (UNAVAILABLE) or its number (400050).
int parseStatus(const std::string& text) {
  // Names are tried first, so UNAVAILABLE yields 400050. Text that is no known name goes to
  // std::stoi, which throws for non-numeric input; main catches that and exits with 2.
  Ydb::StatusIds::StatusCode code;
  if (Ydb::StatusIds::StatusCode_Parse(text, &code)) return code;
  return std::stoi(text);
}

// Stores one --user value in the users map. A repeated name overwrites the earlier password.
void splitUser(const std::string& entry, ServerOptions& options) {
  // The split is at the first colon, so a password may contain colons: "root:a:b" gives user
  // "root" with password "a:b".
  auto colon = entry.find(':');
  // ValidationError derives from CLI::ParseError, so main reports it through app.exit like any
  // other bad option.
  if (colon == std::string::npos) throw CLI::ValidationError("--user", "expected NAME:PASSWORD");
  options.users[entry.substr(0, colon)] = entry.substr(colon + 1);
}

// Users and tokens from a YAML file, so that passwords need not appear on the command line:
//   users: {root: secret}
//   tokens: [token-1]
//   database: /local
void loadConfig(const std::string& path, ServerOptions& options) {
  // LoadFile throws when the file is missing or malformed; main's std::exception handler turns
  // that into exit code 2.
  YAML::Node root = YAML::LoadFile(path);
  // Each section is optional: an absent key gives a node that tests false and leaves the options
  // as they were.
  if (auto users = root["users"]) {
    for (const auto& user : users) {
      // Assignment replaces the password of a user already given with --user, because main applies
      // the command line entries first.
      options.users[user.first.as<std::string>()] = user.second.as<std::string>();
    }
  }
  if (auto tokens = root["tokens"]) {
    // Tokens are appended, so those from --token stay accepted next to the ones in the file.
    for (const auto& token : tokens) options.tokens.push_back(token.as<std::string>());
  }
  // Overrides --database as well as the built-in default.
  if (auto database = root["database"]) options.database = database.as<std::string>();
}

}  // namespace

// Runs in a fixed order: parse options, open the engine, load data, block signals, start the
// server, wait for a stop signal. Exit code 2 means bad usage or configuration, 1 means that the
// engine, the data or the server failed.
int main(int argc, char** argv) {
  CLI::App app{"ydb-lite: a development and test server that speaks YDB's API (it is not YDB)"};
  ServerOptions options;
  std::string sqlite_path = ":memory:";
  std::string config;
  std::vector<std::string> users;
  std::vector<std::string> generate;
  // Kept as text because the option takes a name or a number; parseStatus converts it after
  // parsing.
  std::string fail_status = "UNAVAILABLE";
  std::string refuse_sessions;
  int64_t token_ttl = 12 * 3600;
  bool demo = false;
  app.add_option("--host", options.host, "address to listen on")->capture_default_str();
  app.add_option("--port", options.port, "port to listen on; 0 picks a free one")
      ->capture_default_str();
  app.add_option("--database", options.database, "database path clients must name")
      ->capture_default_str();
  app.add_option("--db", sqlite_path, "SQLite file, or :memory:")->capture_default_str();
  // PositiveNumber rejects 0 and negative sizes while parsing, before the engine sees them.
  app.add_option("--rows-per-part", options.rows_per_part, "rows per result part")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--user", users, "static user NAME:PASSWORD (repeatable)");
  app.add_option("--token", options.tokens, "extra accepted token (repeatable)");
  app.add_option("--config", config, "YAML file with users, tokens and database");
  app.add_option("--token-ttl", token_ttl, "lifetime of login tokens in seconds")
      ->capture_default_str();
  app.add_option("--tls-cert", options.tls_cert_file, "PEM certificate (enables TLS)");
  app.add_option("--tls-key", options.tls_key_file, "PEM private key");
  app.add_option("--node-id", options.node_id, "node id reported by discovery")
      ->capture_default_str();
  app.add_flag("--demo", demo, "load the demo dataset");
  app.add_option("--generate", generate, "generate a large table PATH:ROWS (repeatable)");
  app.add_option("--fail-part", options.faults.fail_part, "fail the Nth result part of a query");
  app.add_option("--fail-status", fail_status, "status of the failed part")->capture_default_str();
  app.add_option("--fail-skip-queries", options.faults.fail_skip_queries,
                 "number of queries that run normally before the part failure starts");
  app.add_option("--fail-queries", options.faults.fail_queries,
                 "number of queries the part failure hits (0 = all)");
  app.add_option("--part-delay-ms", options.faults.part_delay_ms, "delay before each part");
  app.add_option("--drop-after-parts", options.faults.drop_after_parts,
                 "end result streams with gRPC UNAVAILABLE after N parts");
  app.add_option("--refuse-sessions", refuse_sessions, "answer CreateSession with this status");
  app.add_option("--fail-describe", options.faults.undescribable,
                 "answer DescribeTable of this table with SCHEME_ERROR (repeatable)");
  app.add_flag("--log-query-text", options.log_query_text,
               "print each query's text on standard error as it arrives");
  app.add_option("--query-log", options.query_log,
                 "append each query's text to FILE, one JSON string per line")
      ->envname("YDB_LITE_QUERY_LOG");
  app.add_flag(
      "--log-queries", options.log_queries,
      "print how each query ended and each session change, with what is open, on standard error");
  // The conversions share the try block with parsing, so a bad user entry, config file or status
  // name is reported without a crash.
  try {
    app.parse(argc, argv);
    for (const auto& user : users) splitUser(user, options);
    // Must follow the --user loop: for a user named in both places the file's password wins.
    if (!config.empty()) loadConfig(config, options);
    options.faults.fail_status = parseStatus(fail_status);
    if (!refuse_sessions.empty())
      options.faults.refuse_sessions_status = parseStatus(refuse_sessions);
    options.token_lifetime = std::chrono::seconds(token_ttl);
  } catch (const CLI::ParseError& e) {
    // --help arrives here too, as a ParseError; app.exit prints the text and returns the matching
    // exit code, 0 for help.
    return app.exit(e);
  } catch (const std::exception& e) {
    std::cerr << "ydb-lite: " << e.what() << "\n";
    return 2;
  }
  // True when exactly one of the two is set. Both empty means plain text, both set means TLS.
  if (options.tls_cert_file.empty() != options.tls_key_file.empty()) {
    std::cerr << "ydb-lite: --tls-cert and --tls-key go together\n";
    return 2;
  }

  std::string error;
  // Opened after loadConfig, since the config file may have changed options.database.
  std::unique_ptr<tools::ydb_lite::Engine> engine =
      tools::ydb_lite::Engine::Open(sqlite_path, options.database, &error);
  if (!engine) {
    std::cerr << "ydb-lite: " << error << "\n";
    return 1;
  }
  // Data is loaded before the server starts, so the first client already sees complete tables.
  if (demo) {
    if (auto failure = tools::ydb_lite::LoadDemo(*engine)) {
      std::cerr << "ydb-lite: demo dataset: " << failure->message << "\n";
      return 1;
    }
  }
  for (const auto& table_rows : generate) {
    // Splits at the last colon, so the path itself may contain one: "a:b:1000" gives path "a:b"
    // and 1000 rows.
    auto colon = table_rows.rfind(':');
    if (colon == std::string::npos) {
      std::cerr << "ydb-lite: --generate expects PATH:ROWS\n";
      return 2;
    }
    if (auto failure = engine->GenerateLargeTable(table_rows.substr(0, colon),
                                                  std::stoll(table_rows.substr(colon + 1)))) {
      std::cerr << "ydb-lite: generate " << table_rows << ": " << failure->message << "\n";
      return 1;
    }
  }

  // Block the stop signals before gRPC starts its threads, then wait for them here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them. Were the signals left unblocked,
  // SIGINT or SIGTERM would kill the process by default and Shutdown would not run.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The engine moves into the server here; `engine` must not be used afterwards.
  auto server = tools::ydb_lite::Server::Start(options, std::move(engine), &error);
  if (!server) {
    std::cerr << "ydb-lite: " << error << "\n";
    return 1;
  }
  // Prints the port actually bound, which is how a caller using --port 0 learns it. The flush
  // matters when stdout is a pipe, where the line would otherwise sit in the buffer.
  std::printf("ydb-lite listening on %s:%d\n", options.host.c_str(), server->port());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  // Ends the open session streams and waits for calls in flight before main returns.
  server->Shutdown();
  return 0;
}
