// The YDB driver: one gRPC channel to one YDB endpoint, with its credentials and call settings,
// and the query and table service clients over it.
//
//   auto driver = ydb::Driver::Open(ctx, "grpc://127.0.0.1:2136/?database=%2Flocal",
//                                   {ydb::WithStaticCredentials("root", "secret")});
//
// The address is "grpc://host:port/?database=<escaped path>" (or "grpcs://" for TLS); the
// database may also be the address's path. Options apply in order. Opening dials the endpoint and
// reads the key file; the first call obtains the first token (logging in, or exchanging a signed
// JWT at the IAM endpoint), so wrong credentials fail that call with UNAUTHORIZED. Every call
// carries the database and the token; tokens are renewed before they expire. All calls end promptly
// when their context ends; only a driver that goes while its connection attempt is under way (a
// dial given up, a reconnection) waits for that attempt to end: at once against a server that
// answers, within 1.2 times the dial timeout (20 s at most) and a second against one that does not.
// A driver is safe for concurrent use; Close it with a context when done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ydb {

class QueryClient;
class TableClient;

namespace detail {
struct DriverCore;
}

struct KeepAlive {
  std::chrono::milliseconds time{10000};    // ping after this long without activity
  std::chrono::milliseconds timeout{5000};  // wait this long for the ping's answer
  bool permit_without_calls = false;        // ping even while no call is active
};

struct DriverConfig {
  bool retries_disabled = false;
  bool single_connection = false;
  std::optional<std::pair<std::string, std::string>> static_credentials;  // user, password
  std::optional<std::string> key_file;  // service-account key file path
  std::string iam_endpoint;             // token URL for key-file credentials
  std::string extra_ca_pem;             // trusted in addition to the system's roots
  std::chrono::milliseconds dial_timeout{10000};
  std::optional<KeepAlive> keep_alive;
  std::chrono::milliseconds operation_timeout{0};  // 0: none
  std::chrono::milliseconds cancel_after{0};       // 0: none
  std::string access_token;                        // a fixed token, for token-only setups
};

using Option = std::function<void(DriverConfig&)>;

// No automatic retries: the SQL handle runs each statement once; executors still retry as told.
Option WithRetriesDisabled();
// Every call goes over one connection to the given endpoint; endpoint discovery is not used.
Option WithSingleConnection();
Option WithStaticCredentials(std::string user, std::string password);
// Service-account key-file credentials: the JSON key file at `path` is read when the driver
// opens; tokens come from `iam_endpoint` (the IAM token URL, "https://.../iam/v1/tokens"). An
// empty endpoint makes Open fail with an error naming the configuration key ydb.iam_endpoint.
Option WithServiceAccountKeyFile(std::string path, std::string iam_endpoint);
Option WithAccessToken(std::string token);
// Certificates (PEM text) trusted for grpcs in addition to the system's roots.
Option WithCertificatesFromPem(std::string pem);
Option WithDialTimeout(std::chrono::milliseconds timeout);
Option WithKeepAlive(KeepAlive keep_alive);
// Server-side limits sent with table-service operations.
Option WithOperationTimeout(std::chrono::milliseconds timeout);
Option WithCancelAfter(std::chrono::milliseconds timeout);
// Several options as one, applied in order.
Option Combine(std::vector<Option> options);

// A context whose table-service operations carry this server-side operation timeout.
base::Context WithOperationTimeout(const base::Context& ctx, std::chrono::milliseconds timeout);

class Driver {
 public:
  static base::Result<std::shared_ptr<Driver>> Open(const base::Context& ctx,
                                                    const std::string& address,
                                                    const std::vector<Option>& options = {});
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  QueryClient& Query();
  TableClient& Table();
  const std::string& database() const;
  const std::string& endpoint() const;
  bool retries_disabled() const;
  // Whether a call failed in a way that leaves the connection unfit for more requests: a
  // transport failure, or credentials the server refuses.
  bool Broken() const;

  // Releases the connection and deletes the sessions kept for table operations, within a few
  // seconds even when `ctx` has ended. Fails only when deleting a session failed. Calls still
  // running end with an error; a second Close is a no-op.
  base::Error Close(const base::Context& ctx);

 private:
  explicit Driver(std::shared_ptr<detail::DriverCore> core);

  std::shared_ptr<detail::DriverCore> core_;
  std::unique_ptr<QueryClient> query_;
  std::unique_ptr<TableClient> table_;
};

// Splits an address into its parts; the database is unescaped ("%2F" and "+" decoded).
struct Address {
  bool secure = false;
  std::string host_port;
  std::string database;
};
base::Result<Address> ParseAddress(const std::string& address);

// The connections of this process not yet released: a driver's connection lives until the driver
// and everything opened on it (sessions, result streams) are gone. For the operational metrics.
int64_t OpenConnections();

}  // namespace ydb
