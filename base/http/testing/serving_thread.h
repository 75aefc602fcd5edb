// A server served from a thread of its own, for tests: starts it, waits until it has bound its
// port, and collects why it stopped. The start-up and shutdown of every test that talks HTTP to
// a server of ours on an ephemeral loopback port.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <string>

#include "base/error.h"

namespace base::http::testing {

class ServingThread {
 public:
  // Reports the address ("127.0.0.1:41234") that the server has bound.
  using OnListening = std::function<void(const std::string& address)>;

  // Runs `serve` on the thread and returns once it has reported its address or has returned.
  // `serve` binds, reports the address through its argument, serves until shut down and
  // returns why it stopped.
  explicit ServingThread(std::function<Error(OnListening)> serve) {
    std::promise<std::string> bound;
    std::future<std::string> bound_address = bound.get_future();
    serving_ = std::async(std::launch::async,
                          [this, serve = std::move(serve), bound = std::move(bound)]() mutable {
                            Error stopped = serve([this, &bound](const std::string& address) {
                              if (!reported_.exchange(true)) bound.set_value(address);
                            });
                            // A server that fails to bind reports no address.
                            if (!reported_.exchange(true)) bound.set_value("");
                            return stopped;
                          });
    address_ = bound_address.get();
    if (const size_t colon = address_.rfind(':'); colon != std::string::npos) {
      port_ = static_cast<uint16_t>(std::stoi(address_.substr(colon + 1)));
    }
  }
  // Waits for the server to stop: shut it down first.
  ~ServingThread() {
    if (serving_.valid()) serving_.wait();
  }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // The bound address and port; empty and 0 when the server did not bind.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // Why the server stopped; waits for it. Call once.
  Error Stopped() { return serving_.get(); }

 private:
  std::atomic<bool> reported_{false};
  std::future<Error> serving_;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace base::http::testing
