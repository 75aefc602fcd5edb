// An HTTP server on a loopback port for the fakes and for tests: a router served from a background
// thread, bound to port 0 unless a port is given.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/router.h"
#include "base/http/server.h"

namespace tools::fakes {

class LocalServer {
 public:
  LocalServer() = default;
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;
  ~LocalServer() { Stop(); }

  // Register routes before `Start`.
  base::http::Router& router() { return router_; }

  // Binds `host`:`port` (0: a free port) and serves until `Stop`.
  base::Error Start(const std::string& host = "127.0.0.1", uint16_t port = 0);
  // Shuts down, waiting up to five seconds for running handlers. Safe to call twice.
  void Stop();

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:port"
  std::string URL() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  base::http::Router router_;
  std::unique_ptr<base::http::Server> server_;
  std::future<base::Error> serving_;
  std::string host_;
  uint16_t port_ = 0;
};

}  // namespace tools::fakes
