#include "ydb/driver.h"

#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/percent.h"
#include "ydb/detail.h"
#include "ydb/table.h"
#include "ydb_discovery_v1.grpc.pb.h"

namespace ydb {

using base::Errorf;

Option WithRetriesDisabled() {
  return [](DriverConfig& c) { c.retries_disabled = true; };
}
Option WithSingleConnection() {
  return [](DriverConfig& c) { c.single_connection = true; };
}
Option WithStaticCredentials(std::string user, std::string password) {
  return [user = std::move(user), password = std::move(password)](DriverConfig& c) {
    c.static_credentials = std::make_pair(user, password);
    c.key_file.reset();
    c.access_token.clear();
  };
}
Option WithServiceAccountKeyFile(std::string path, std::string iam_endpoint) {
  return [path = std::move(path), endpoint = std::move(iam_endpoint)](DriverConfig& c) {
    c.key_file = path;
    c.iam_endpoint = endpoint;
    c.static_credentials.reset();
    c.access_token.clear();
  };
}
Option WithAccessToken(std::string token) {
  return [token = std::move(token)](DriverConfig& c) {
    c.access_token = token;
    c.static_credentials.reset();
    c.key_file.reset();
  };
}
Option WithCertificatesFromPem(std::string pem) {
  return [pem = std::move(pem)](DriverConfig& c) {
    if (!c.extra_ca_pem.empty() && c.extra_ca_pem.back() != '\n') c.extra_ca_pem += '\n';
    c.extra_ca_pem += pem;
  };
}
Option WithDialTimeout(std::chrono::milliseconds timeout) {
  return [timeout](DriverConfig& c) { c.dial_timeout = timeout; };
}
Option WithKeepAlive(KeepAlive keep_alive) {
  return [keep_alive](DriverConfig& c) { c.keep_alive = keep_alive; };
}
Option WithOperationTimeout(std::chrono::milliseconds timeout) {
  return [timeout](DriverConfig& c) { c.operation_timeout = timeout; };
}
Option WithCancelAfter(std::chrono::milliseconds timeout) {
  return [timeout](DriverConfig& c) { c.cancel_after = timeout; };
}
Option Combine(std::vector<Option> options) {
  return [options = std::move(options)](DriverConfig& c) {
    for (const auto& o : options) o(c);
  };
}

base::Context WithOperationTimeout(const base::Context& ctx, std::chrono::milliseconds timeout) {
  return base::WithValue(ctx, detail::kOperationTimeoutKey, timeout);
}

namespace {

std::atomic<int64_t> open_connections{0};

// gRPC's connection backoff (its doc/connection-backoff.md): an attempt may last until the later
// of MIN_CONNECT_TIMEOUT after its start and the moment the backoff lets the next one start; the
// backoff starts at INITIAL_BACKOFF, grows up to MAX_BACKOFF and is spread by 20% either way.
// gRPC raises any of them set below 100 ms to 100 ms.
constexpr std::chrono::milliseconds kGrpcMinConnectTimeout{20000};
constexpr std::chrono::milliseconds kGrpcInitialBackoff{1000};
constexpr std::chrono::milliseconds kGrpcBackoffFloor{100};
// An attempt that reaches its deadline is ended by a timer on gRPC's threads, and its end reaches
// the channel's state through their callbacks: a moment later, a second on a loaded machine.
constexpr std::chrono::milliseconds kAttemptEndReported{1000};

int millis(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

}  // namespace

// gRPC 1.51 loses a connection whose channel goes between the handshake of the attempt that opens
// it and the server's first SETTINGS frame: the subchannel, shut down meanwhile, drops the new
// transport without destroying it, and the transport keeps its socket, and with it gRPC's own
// threads (executor, timers, resolver), for the life of the process. An attempt that is let end
// either hands its transport to the subchannel, which closes it with the channel, or fails and
// closes it itself. So a channel still connecting is kept until its attempt has ended: at once
// against a server that answers, within attempt_limit against one that does not.
detail::DriverCore::~DriverCore() {
  if (!channel) return;
  const auto until = std::chrono::system_clock::now() + attempt_limit;
  auto state = channel->GetState(false);
  while (state == GRPC_CHANNEL_CONNECTING && channel->WaitForStateChange(state, until)) {
    state = channel->GetState(false);
  }
}

detail::ConnectionCount::ConnectionCount() {
  open_connections.fetch_add(1, std::memory_order_relaxed);
}
detail::ConnectionCount::~ConnectionCount() {
  open_connections.fetch_sub(1, std::memory_order_relaxed);
}

int64_t OpenConnections() { return open_connections.load(std::memory_order_relaxed); }

namespace {

base::Result<std::string> unescape(std::string_view text) {
  auto decoded = base::PercentDecode(text, base::Plus::kSpace);
  if (!decoded) return base::Fail(Errorf("bad escape in {:?}", text));
  return *std::move(decoded);
}

// Why the channel's connection attempt failed, in gRPC's words ("Connection refused", "DNS
// resolution failed for ..."): a call that does not wait for the connection fails at once with
// the channel's last error. Discovery's WhoAmI changes nothing should the channel have connected
// in between; then there is no failure to tell (empty).
std::string connectFailure(const std::shared_ptr<grpc::Channel>& channel) {
  auto stub = Ydb::Discovery::V1::DiscoveryService::NewStub(channel);
  grpc::ClientContext context;
  context.set_wait_for_ready(false);
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
  Ydb::Discovery::WhoAmIRequest request;
  Ydb::Discovery::WhoAmIResponse response;
  const grpc::Status status = stub->WhoAmI(&context, request, &response);
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return {};
  return status.error_message();
}

// The system's trusted roots, so that extra certificates add to them instead of replacing them.
std::string systemRoots() {
  for (const char* path :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    std::ifstream in(path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
  }
  return {};
}

}  // namespace

base::Result<Address> ParseAddress(const std::string& address) {
  Address out;
  std::string_view rest = address;
  if (rest.starts_with("grpcs://")) {
    out.secure = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("grpc://")) {
    rest.remove_prefix(7);
  } else {
    return base::Fail(Errorf("ydb: address {:?} must start with grpc:// or grpcs://", address));
  }
  size_t end = rest.find_first_of("/?");
  out.host_port = std::string(rest.substr(0, end));
  if (out.host_port.empty() || out.host_port.find(':') == std::string::npos) {
    return base::Fail(Errorf("ydb: address {:?} has no host:port", address));
  }
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.size() > 1) {
    // The path after the endpoint names the database, escaped as a whole or not: "/local" and
    // "/%2Flocal" both name "/local".
    auto path = unescape(rest.substr(1));
    if (!path) return base::Fail(base::Wrap(path.error(), "ydb: address"));
    out.database = path->starts_with('/') ? *path : "/" + *path;
  }
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != "database" || eq == std::string_view::npos) continue;
    auto db = unescape(pair.substr(eq + 1));
    if (!db) return base::Fail(base::Wrap(db.error(), "ydb: address"));
    out.database = *db;
  }
  if (out.database.empty())
    return base::Fail(Errorf("ydb: address {:?} names no database", address));
  return out;
}

Driver::Driver(std::shared_ptr<detail::DriverCore> core)
    : core_(std::move(core)),
      query_(std::make_unique<QueryClient>(core_)),
      table_(std::make_unique<TableClient>(core_)) {}

Driver::~Driver() { core_->closed = true; }

QueryClient& Driver::Query() { return *query_; }
TableClient& Driver::Table() { return *table_; }
const std::string& Driver::database() const { return core_->address.database; }
const std::string& Driver::endpoint() const { return core_->address.host_port; }
bool Driver::retries_disabled() const { return core_->config.retries_disabled; }
bool Driver::Broken() const { return core_->broken.load(); }

base::Error Driver::Close(const base::Context& ctx) {
  if (core_->closed.exchange(true)) return {};
  // Kept sessions are deleted while the connection still carries calls, also when the caller's
  // context has ended already: closing is cleanup, bounded by its own time limit.
  auto [cleanup, cancel] = base::WithTimeout(base::WithoutCancel(ctx), detail::kCleanupTimeout);
  base::Error err = table_->CloseIdle(cleanup);
  cancel();
  return err;
}

base::Result<std::shared_ptr<Driver>> Driver::Open(const base::Context& ctx,
                                                   const std::string& address,
                                                   const std::vector<Option>& options) {
  auto core = std::make_shared<detail::DriverCore>();
  for (const auto& option : options) option(core->config);
  const DriverConfig& config = core->config;
  auto parsed = ParseAddress(address);
  if (!parsed) return base::Fail(parsed.error());
  core->address = *parsed;

  std::unique_ptr<detail::TokenSource> key_tokens;
  if (config.key_file) {
    // The key file is read now: callers may remove it as soon as the driver is open.
    auto key = ServiceAccountKey::ReadFile(*config.key_file);
    if (!key) return base::Fail(key.error());
    if (config.iam_endpoint.empty()) {
      return base::Fail(
          Errorf("ydb: service-account key file {}: no IAM token endpoint is configured (set "
                 "ydb.iam_endpoint)",
                 *config.key_file));
    }
    // The exchange carries a signed assertion out and a bearer token back: plain HTTP is only
    // acceptable on this machine (test and development endpoints).
    const std::string& iam = config.iam_endpoint;
    if (!iam.starts_with("https://") && !iam.starts_with("http://127.0.0.1:") &&
        !iam.starts_with("http://127.0.0.1/") && !iam.starts_with("http://localhost:") &&
        !iam.starts_with("http://localhost/") && !iam.starts_with("http://[::1]")) {
      return base::Fail(
          Errorf("ydb: IAM token endpoint {:?} (ydb.iam_endpoint) must be an https URL", iam));
    }
    key_tokens = detail::NewServiceAccountTokenSource(std::move(*key), iam);
  }

  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  args.SetMaxReceiveMessageSize(64 << 20);
  args.SetMaxSendMessageSize(64 << 20);
  // A pool of its own: the connection belongs to this driver and goes away with it.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Every connection attempt ends within a known time, so that a driver that goes while one is
  // under way can wait for it (~DriverCore): an attempt gets the dial timeout, up to gRPC's own
  // 20 s, and the backoff between attempts no more, so that none outlasts 1.2 times that.
  const auto attempt = std::clamp(config.dial_timeout, kGrpcBackoffFloor, kGrpcMinConnectTimeout);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, millis(attempt));
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS,
              millis(std::min(attempt, kGrpcInitialBackoff)));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, millis(attempt));
  core->attempt_limit = attempt * 6 / 5 + kAttemptEndReported;
  if (config.keep_alive) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(config.keep_alive->time.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                static_cast<int>(config.keep_alive->timeout.count()));
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS,
                config.keep_alive->permit_without_calls ? 1 : 0);
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (core->address.secure) {
    grpc::SslCredentialsOptions ssl;
    if (!config.extra_ca_pem.empty())
      ssl.pem_root_certs = systemRoots() + "\n" + config.extra_ca_pem;
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  core->channel = grpc::CreateCustomChannel(core->address.host_port, creds, args);
  core->query = Ydb::Query::V1::QueryService::NewStub(core->channel);
  core->table = Ydb::Table::V1::TableService::NewStub(core->channel);

  // Dial within the dial timeout, the context's deadline and its cancellation. An attempt that
  // fails (refused, a name that does not resolve, TLS refused) fails the dial at once, as YDB's
  // own SDKs fail the call: the timeout is for an attempt that gets no answer. A dial given up
  // returns once the attempt under way has ended (~DriverCore).
  const auto dial_until = base::Clock::now() + config.dial_timeout;
  for (;;) {
    auto state = core->channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) break;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      if (std::string why = connectFailure(core->channel); !why.empty()) {
        return base::Fail(
            base::Error::Typed(TransportError{14, "dial " + core->address.host_port + ": " + why}));
      }
      continue;  // connected meanwhile
    }
    if (auto err = ctx.Err())
      return base::Fail(base::Wrap(err, "ydb: dial " + core->address.host_port));
    if (base::Clock::now() >= dial_until) {
      return base::Fail(base::Error::Typed(
          TransportError{14, "dial " + core->address.host_port + ": timed out"}));
    }
    auto step = std::min<base::Clock::duration>(std::chrono::milliseconds(50),
                                                dial_until - base::Clock::now());
    core->channel->WaitForStateChange(state, std::chrono::system_clock::now() + step);
  }

  if (config.static_credentials) {
    core->tokens = detail::NewStaticTokenSource(core->channel, config.static_credentials->first,
                                                config.static_credentials->second);
  } else if (key_tokens) {
    core->tokens = std::move(key_tokens);
  } else if (!config.access_token.empty()) {
    core->tokens = detail::NewFixedTokenSource(config.access_token);
  }
  // The first token is obtained by the first call, as with YDB's own SDKs: opening costs one
  // round trip less, and wrong credentials fail that call with the server's UNAUTHORIZED.
  return std::shared_ptr<Driver>(new Driver(std::move(core)));
}

}  // namespace ydb
