// A TCP link between a client under test and a server, on 127.0.0.1, that a test can cut and
// restore: cutting closes every connection through it and refuses new ones, as a peer that went
// down would; restoring listens again on the same port. It stands between the service and a
// shared server (the local broker) so that a test can take the server away from the service
// alone.
#pragma once

#include <cstdint>
#include <memory>

namespace tests::e2e {

class Link {
 public:
  // Listens on a free loopback port and forwards every connection to 127.0.0.1:`target_port`.
  explicit Link(uint16_t target_port);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  uint16_t port() const;
  // Closes every connection and stops listening; returns once done.
  void Cut();
  // Listens again on the same port.
  void Restore();

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tests::e2e
