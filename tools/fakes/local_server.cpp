/*
 * Runs an HTTP server on a background task and passes its requests to a router. `Start` returns
 * only once the port is bound or binding has failed, and then records the real port. `Stop` shuts
 * the server down, waits for the task and drops the server, so a second call does nothing.
 */
#include "tools/fakes/local_server.h"

#include <chrono>

namespace tools::fakes {

base::Error LocalServer::Start(const std::string& host, uint16_t port) {
  base::http::ServerOptions options;
  options.host = host;
  options.port = port;
  options.io_threads = 1;
  server_ = std::make_unique<base::http::Server>(
      [this](base::http::ResponseWriter& w, base::http::Request& r) { router_.ServeHTTP(w, r); },
      options);
  auto bound = std::make_shared<std::promise<std::string>>();
  auto bound_future = bound->get_future();
  serving_ = std::async(std::launch::async, [this, bound] {
    auto err = server_->ListenAndServe(base::Context::Background(),
                                       [bound](const std::string& a) { bound->set_value(a); });
    // After a successful bind the promise is already set, so this throws and the exception is
    // dropped.
    try {
      bound->set_value("");  // the bind failed: wake `Start`
    } catch (const std::future_error&) {
    }
    return err;
  });
  const std::string address = bound_future.get();
  if (address.empty()) {
    // The task has ended, so this yields the bind error at once.
    auto err = serving_.get();
    server_.reset();
    return base::Wrap(err, "fakes LocalServer Start failed");
  }
  host_ = host;
  port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  return {};
}

void LocalServer::Stop() {
  if (!server_) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  (void)server_->Shutdown(ctx);
  if (serving_.valid()) (void)serving_.get();
  server_.reset();
}

}  // namespace tools::fakes
