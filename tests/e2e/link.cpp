#include "tests/e2e/link.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <list>
#include <optional>
#include <stdexcept>
#include <thread>

#include "tests/testing/subprocess.h"

namespace tests::e2e {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Everything runs on the one I/O thread, so the members need no lock.
class Link::Impl : public std::enable_shared_from_this<Impl> {
 public:
  explicit Impl(uint16_t target_port)
      : target_(net::ip::make_address("127.0.0.1"), target_port), acceptor_(io_) {}

  void Start() {
    // Below the ephemeral range, so that no outgoing connection (the client's own retries to the
    // cut port among them) can hold the port when the link listens on it again.
    const uint16_t port = tests::testing::FreePort();
    if (port == 0) throw std::runtime_error("no free port for the link");
    listen(port);
    thread_ = std::thread([this] { io_.run(); });
  }
  void Stop() {
    run([this] { cut(); });
    work_.reset();
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Runs `step` on the I/O thread and waits for it; what it throws is thrown here.
  template <class Step>
  void run(Step step) {
    std::promise<void> done;
    net::post(io_, [&] {
      try {
        step();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    });
    done.get_future().get();
  }
  void cut() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& pair : pairs_) {
      // Reset rather than closed: a closed socket waits in FIN_WAIT2 for a client that does not
      // notice, holding the link's port, and listening on it again would fail.
      pair->client.set_option(net::socket_base::linger(true, 0), ignored);
      pair->client.close(ignored);
      pair->server.close(ignored);
    }
    pairs_.clear();
  }
  void listen(uint16_t port) {
    const tcp::endpoint at(net::ip::make_address("127.0.0.1"), port);
    acceptor_.open(at.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(at);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
  }

 private:
  struct Pair {
    explicit Pair(net::io_context& io) : client(io), server(io) {}
    tcp::socket client;
    tcp::socket server;
    std::array<char, 16384> up{};
    std::array<char, 16384> down{};
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code accept_error, tcp::socket client) {
      if (accept_error) return;  // cut
      auto pair = std::make_shared<Pair>(io_);
      pair->client = std::move(client);
      pairs_.push_back(pair);
      pair->server.async_connect(target_, [this, pair](boost::system::error_code connect_error) {
        if (connect_error) return close(*pair);
        pump(pair, pair->client, pair->server, pair->up);
        pump(pair, pair->server, pair->client, pair->down);
      });
      accept();
    });
  }
  void pump(const std::shared_ptr<Pair>& pair, tcp::socket& from, tcp::socket& to,
            std::array<char, 16384>& buffer) {
    from.async_read_some(net::buffer(buffer), [this, pair, &from, &to, &buffer](
                                                  boost::system::error_code read_error, size_t n) {
      if (read_error) return close(*pair);
      net::async_write(
          to, net::buffer(buffer.data(), n),
          [this, pair, &from, &to, &buffer](boost::system::error_code write_error, size_t) {
            if (write_error) return close(*pair);
            pump(pair, from, to, buffer);
          });
    });
  }
  void close(Pair& pair) {
    boost::system::error_code ignored;
    pair.client.close(ignored);
    pair.server.close(ignored);
    pairs_.remove_if([&](const auto& p) { return p.get() == &pair; });
  }

  net::io_context io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{io_.get_executor()};
  tcp::endpoint target_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::list<std::shared_ptr<Pair>> pairs_;
  std::thread thread_;
};

Link::Link(uint16_t target_port) : impl_(std::make_shared<Impl>(target_port)) { impl_->Start(); }
Link::~Link() { impl_->Stop(); }
uint16_t Link::port() const { return impl_->port(); }
void Link::Cut() {
  impl_->run([impl = impl_.get()] { impl->cut(); });
}
void Link::Restore() {
  impl_->run([impl = impl_.get()] { impl->listen(impl->port()); });
}

}  // namespace tests::e2e
