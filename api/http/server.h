// The service's HTTP server: the router behind the configured listen address.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/router.h"
#include "base/http/server.h"
#include "config/config.h"
#include "zeduve/tools/logger.h"

namespace api::http {

class Server {
 public:
  Server(std::unique_ptr<base::http::Router> router, const config::HttpConfig& settings,
         std::shared_ptr<zeduve::tools::Logger> logger);

  // Serves until `Shutdown`; every request context derives from `ctx`. Always returns an error
  // wrapped as "HttpServer Start ListenAndServe failed": the listen failure, or the server's
  // closed error after a graceful shutdown.
  base::Error Start(const base::Context& ctx);

  // Stops accepting, closes idle connections and waits for active requests until `ctx` ends.
  base::Error Shutdown(const base::Context& ctx) { return server_.Shutdown(ctx); }
  // Ends the requests still running and waits for them until `deadline`; how many still run then
  // (see base::http::Server::EndRequests).
  size_t EndRequests(base::Clock::time_point deadline) { return server_.EndRequests(deadline); }

  const std::string& address() const { return address_; }
  // Called with the bound address once listening (tests use port 0).
  void OnListening(std::function<void(const std::string&)> callback) {
    on_listening_ = std::move(callback);
  }

 private:
  // Before `server_`, whose destruction joins every thread that routes a request.
  std::unique_ptr<base::http::Router> router_;
  std::shared_ptr<zeduve::tools::Logger> logger_;
  std::string address_;
  std::function<void(const std::string&)> on_listening_;
  base::http::Server server_;
};

// Refuses settings the listener cannot take (a port above 65535, sizes that do not fit), with an
// error that names the setting and its range. Checked at start, before anything listens.
base::Error ValidateSettings(const config::HttpConfig& settings);

// The server with the settings of the configuration record; it does not listen yet.
std::unique_ptr<Server> NewServer(std::unique_ptr<base::http::Router> router);

}  // namespace api::http
