// ydb-lite's gRPC server: discovery, auth, query, table and scheme services of YDB's public API
// over the engine.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/ydb-lite/engine.h"
#include "tools/ydb-lite/faults.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace tools::ydb_lite {

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string database = "/local";
  int64_t rows_per_part = 1000;
  std::map<std::string, std::string> users;  // user -> password
  std::vector<std::string> tokens;           // accepted as they are
  std::chrono::seconds token_lifetime{12 * 3600};
  std::string tls_cert_file;  // PEM; both set = TLS
  std::string tls_key_file;
  uint32_t node_id = 1;
  FaultOptions faults;
  // One line on standard error per query, when it ends: how it ended and the sessions still open.
  bool log_queries = false;
  // Each query's text on standard error as it arrives: "ydb-lite: query text <bytes>: <text>\n",
  // so that a benchmark can replay exactly what a client sent.
  bool log_query_text = false;
  // A file that each query's text is appended to as one JSON string per line (several servers
  // may share one), so that what a whole test run sent can be checked afterwards.
  std::string query_log;
};

struct ServiceState;

class Server {
 public:
  // Binds and starts serving; nothing with `error` set when the address or TLS files fail.
  static std::unique_ptr<Server> Start(const ServerOptions& options, std::unique_ptr<Engine> engine,
                                       std::string* error);
  ~Server();

  int port() const { return port_; }
  // Ends attach streams, stops accepting and waits (bounded) for calls in flight.
  void Shutdown();

 private:
  Server() = default;

  // Before the services, which borrow it.
  std::unique_ptr<ServiceState> state_;
  std::vector<std::unique_ptr<grpc::Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace tools::ydb_lite
