/*
 * Builds and runs the gRPC server that exposes the engine. Start creates the shared ServiceState,
 * opens the query log, chooses credentials, registers the services and binds the port; a failure
 * on the way sets `error` and returns null. The services refer to the state, which therefore has
 * to outlive them. Shutdown first closes the sessions, so that blocked attach streams return, and
 * then stops gRPC.
 */
#include "tools/ydb-lite/server.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/ydb-lite/services.h"

namespace tools::ydb_lite {
namespace {

// Returns nothing if the file cannot be opened, which keeps that case apart from an empty file.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// 64 MiB, or 67,108,864 bytes, applied in both directions; gRPC's default limit for received
// messages is only 4 MB.
constexpr int kMaxMessageBytes = 64 * 1024 * 1024;

}  // namespace

std::unique_ptr<Server> Server::Start(const ServerOptions& options, std::unique_ptr<Engine> engine,
                                      std::string* error) {
  // The constructor is private, which rules out make_unique. On an early return the destructor
  // runs Shutdown, which does nothing while server_ is null.
  std::unique_ptr<Server> server(new Server());
  server->state_ = std::make_unique<ServiceState>(options, std::move(engine));
  if (!options.query_log.empty()) {
    // O_APPEND places each write at the current end of the file, which several servers sharing one
    // log rely on.
    server->state_->query_log_fd =
        ::open(options.query_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (server->state_->query_log_fd < 0) {
      *error = "cannot open " + options.query_log + ": " + std::strerror(errno);
      return nullptr;
    }
  }

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  // Setting either file asks for TLS. If the other is missing, reading it fails below and Start
  // stops instead of serving plain text.
  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    auto cert = readFile(options.tls_cert_file);
    auto key = readFile(options.tls_key_file);
    if (!cert || !key) {
      *error = "cannot read the TLS certificate or key file";
      return nullptr;
    }
    grpc::SslServerCredentialsOptions ssl;
    // The pair's order is private key first, then certificate chain.
    ssl.pem_key_cert_pairs.push_back({*key, *cert});
    credentials = grpc::SslServerCredentials(ssl);
  }

  grpc::ServerBuilder builder;
  int port = 0;
  // gRPC fills in `port` during BuildAndStart, so it must stay in scope until then; it remains 0
  // if binding fails.
  builder.AddListeningPort(options.host + ":" + std::to_string(options.port), credentials, &port);
  // SDKs ping every 10 s even without calls; gRPC's default policy would answer such pings
  // with GOAWAY "too_many_pings" and drop the client.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  // 0 means no limit on early pings, so the connection is not closed for them.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.SetMaxReceiveMessageSize(kMaxMessageBytes);
  builder.SetMaxSendMessageSize(kMaxMessageBytes);

  server->services_.push_back(std::make_unique<DiscoveryService>(*server->state_));
  server->services_.push_back(std::make_unique<AuthService>(*server->state_));
  server->services_.push_back(std::make_unique<QueryService>(*server->state_));
  server->services_.push_back(std::make_unique<TableService>(*server->state_));
  server->services_.push_back(std::make_unique<SchemeService>(*server->state_));
  // The builder takes raw pointers, so services_ keeps ownership and must live as long as the
  // server.
  for (auto& service : server->services_) builder.RegisterService(service.get());

  server->server_ = builder.BuildAndStart();
  if (!server->server_ || port == 0) {
    *error = "cannot listen on " + options.host + ":" + std::to_string(options.port);
    return nullptr;
  }
  server->port_ = port;
  // The services see only the state, so the port chosen for a request of 0 is copied there.
  server->state_->port = port;
  return server;
}

// Repeats Shutdown for owners that did not call it; after an explicit call stopped_ makes this a
// no-op.
Server::~Server() { Shutdown(); }

void Server::Shutdown() {
  if (stopped_ || !server_) return;
  stopped_ = true;
  // Comes before the gRPC shutdown: each attach stream blocks in WaitClosed and would otherwise
  // hold the shutdown up until its deadline.
  state_->query_sessions.CloseAll();
  state_->table_sessions.CloseAll();
  // Calls still running after 2 seconds are cancelled; Wait then returns once they have finished.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

}  // namespace tools::ydb_lite
