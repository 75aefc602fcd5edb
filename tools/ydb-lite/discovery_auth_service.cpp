/*
 * Answers the calls an SDK makes around its queries: where the server is, who the caller is, and a
 * token for a user and password. ListEndpoints and WhoAmI run CheckCall before anything else,
 * while Login goes straight to the token authority. Failures travel inside the operation of the
 * response and the gRPC status stays OK, so a client has to look at the operation's status.
 */
#include "tools/ydb-lite/services.h"

namespace tools::ydb_lite {

grpc::Status DiscoveryService::ListEndpoints(grpc::ServerContext* context,
                                             const Ydb::Discovery::ListEndpointsRequest*,
                                             Ydb::Discovery::ListEndpointsResponse* response) {
  auto check = CheckCall(*context, state_);
  if (!check.ok()) {
    SetOperation(response->mutable_operation(), check.status, check.message);
    return grpc::Status::OK;
  }
  Ydb::Discovery::ListEndpointsResult result;
  auto* endpoint = result.add_endpoints();
  // A wildcard bind is still reached through the loopback address.
  const std::string& host = state_.options.host;
  endpoint->set_address(host == "0.0.0.0" || host == "::" ? "127.0.0.1" : host);
  // The port is loaded from the shared state at each call, so the answer carries the value stored
  // at that moment.
  endpoint->set_port(static_cast<uint32_t>(state_.port.load()));
  endpoint->set_load_factor(0);
  // TLS is advertised exactly when a certificate file is configured.
  endpoint->set_ssl(!state_.options.tls_cert_file.empty());
  endpoint->set_node_id(state_.options.node_id);
  endpoint->set_location("local");
  for (const char* service : {"discovery", "auth", "query", "table", "scheme"}) {
    endpoint->add_service(service);
  }
  result.set_self_location("local");
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

grpc::Status DiscoveryService::WhoAmI(grpc::ServerContext* context,
                                      const Ydb::Discovery::WhoAmIRequest*,
                                      Ydb::Discovery::WhoAmIResponse* response) {
  auto check = CheckCall(*context, state_);
  if (!check.ok()) {
    SetOperation(response->mutable_operation(), check.status, check.message);
    return grpc::Status::OK;
  }
  Ydb::Discovery::WhoAmIResult result;
  // A call can pass CheckCall without a user name; it is then reported as "anonymous".
  result.set_user(check.user.empty() ? "anonymous" : check.user);
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

// SDKs call Login on a bare channel, without the database or token headers.
grpc::Status AuthService::Login(grpc::ServerContext*, const Ydb::Auth::LoginRequest* request,
                                Ydb::Auth::LoginResponse* response) {
  // An unknown user and a wrong password both come back as no token, so the client sees the same
  // answer for either.
  auto token = state_.auth.Login(request->user(), request->password());
  if (!token) {
    SetOperation(response->mutable_operation(), Ydb::StatusIds::UNAUTHORIZED, "Invalid password");
    return grpc::Status::OK;
  }
  Ydb::Auth::LoginResult result;
  result.set_token(*token);
  SetOperation(response->mutable_operation(), Ydb::StatusIds::SUCCESS, "", &result);
  return grpc::Status::OK;
}

}  // namespace tools::ydb_lite
