#include "base/http/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <tuple>

#include "base/http/server_impl.h"
#include "base/proc_stat.h"

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

const Error& ServerClosed() {
  static const Error kClosed = Error::New("http: Server closed");
  return kClosed;
}

const Error& ClientDisconnected() {
  static const Error kDisconnected = Error::New("client disconnected");
  return kDisconnected;
}

const Error& BodyTooLarge() {
  static const Error kTooLarge = Error::New("http: request body too large");
  return kTooLarge;
}

namespace {

// "host:port", an IPv6 address in brackets.
std::string hostPort(const std::string& host, uint16_t port) {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                             : fmt::format("[{}]:{}", host, port);
}

// Where to listen, in the order to try: an IP address as written ("::1" may come in brackets), a
// host name's addresses, or, for the empty host, every interface (IPv6 and IPv4 together where the
// system has IPv6, else IPv4).
Result<std::vector<tcp::endpoint>> listenEndpoints(std::string host, uint16_t port) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return std::vector<tcp::endpoint>{{tcp::v6(), port}, {tcp::v4(), port}};
  beast::error_code error;
  const auto ip = net::ip::make_address(host, error);
  if (!error) return std::vector<tcp::endpoint>{{ip, port}};
  net::io_context io;
  tcp::resolver resolver(io);
  const auto results =
      resolver.resolve(host, std::to_string(port),
                       tcp::resolver::passive | tcp::resolver::address_configured, error);
  if (error) return Fail(Errorf("listen tcp {}: {}", hostPort(host, port), error.message()));
  std::vector<tcp::endpoint> endpoints;
  for (const auto& result : results) endpoints.push_back(result.endpoint());
  if (endpoints.empty()) {
    return Fail(Errorf("listen tcp {}: the name has no address", hostPort(host, port)));
  }
  return endpoints;
}

}  // namespace

Server::Impl::Impl(Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(std::move(options)) {
  const size_t threads =
      options_.io_threads ? options_.io_threads : static_cast<size_t>(UsableCpus());
  for (size_t i = 0; i < threads; ++i) {
    // A hint of one thread lets each context skip waking others when work arrives.
    ios_.push_back(std::make_unique<net::io_context>(1));
    // An event loop opens its descriptors (epoll, its wake-up eventfd, a timerfd) when it is
    // first used, and connections are spread over the loops in turn: a timer opens them now, so
    // that the process's descriptors stay flat instead of creeping up with its first connections.
    const net::steady_timer opens_descriptors(*ios_.back());
  }
}

void Server::Impl::Register(Connection* connection) {
  MutexLock lock(mu_);
  connections_.insert(connection);
}

void Server::Impl::Unregister(Connection* connection) {
  MutexLock lock(mu_);
  connections_.erase(connection);
  drained_.NotifyAll();
}

bool Server::Impl::ShuttingDown() {
  MutexLock lock(mu_);
  return shutting_down_;
}

// Opens, binds and listens on `endpoint`; the step that failed and why otherwise.
Error Server::Impl::Listen(const tcp::endpoint& endpoint) {
  beast::error_code error;
  acceptor_.emplace(*ios_.front());
  const char* step = "socket";
  acceptor_->open(endpoint.protocol(), error);
  if (!error) acceptor_->set_option(net::socket_base::reuse_address(true), error);
  // The unspecified IPv6 address takes IPv4 connections too.
  if (!error && endpoint.address().is_v6()) acceptor_->set_option(net::ip::v6_only(false), error);
  if (!error) {
    step = "bind";
    acceptor_->bind(endpoint, error);
  }
  if (!error) {
    step = "listen";
    acceptor_->listen(net::socket_base::max_listen_connections, error);
  }
  if (!error) return {};
  acceptor_.reset();
  return Errorf("{}: {}", step, error.message());
}

Error Server::Impl::ListenAndServe(const Context& base_ctx,
                                   const std::function<void(const std::string&)>& on_listening) {
  const std::string address = hostPort(options_.host, options_.port);
  auto endpoints = listenEndpoints(options_.host, options_.port);
  if (!endpoints) return endpoints.error();
  std::string bound;
  {
    MutexLock lock(mu_);
    if (shutting_down_) return ServerClosed();
    std::tie(serve_ctx_, cancel_serve_) = WithCancel(base_ctx);
    Error failed;
    for (const tcp::endpoint& endpoint : *endpoints) {
      failed = Listen(endpoint);
      if (!failed) break;
    }
    if (failed) return Errorf("listen tcp {}: {}", address, failed);
    auto local = acceptor_->local_endpoint();
    bound = hostPort(local.address().to_string(), local.port());
    serving_ = true;
    accept();
    for (const auto& io : ios_) {
      work_guards_.push_back(net::make_work_guard(*io));
      io_threads_.emplace_back([&io = *io] { io.run(); });
    }
  }
  if (on_listening) on_listening(bound);
  MutexLock lock(mu_);
  closed_.Wait(mu_, [this]() REQUIRES(mu_) { return shutting_down_; });
  return ServerClosed();
}

void Server::Impl::accept() {
  net::io_context& io = *ios_[next_io_++ % ios_.size()];
  acceptor_->async_accept(
      io, [self = shared_from_this(), &io](beast::error_code error, tcp::socket socket) {
        if (error == net::error::operation_aborted || !self->acceptor_->is_open()) return;
        if (!error) {
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          std::make_shared<Connection>(self, std::move(socket), io.get_executor())->Start();
        }
        MutexLock lock(self->mu_);
        if (!self->shutting_down_) self->accept();
      });
}

Error Server::Impl::Shutdown(const Context& ctx) {
  std::vector<std::weak_ptr<Connection>> connections;
  {
    MutexLock lock(mu_);
    shutting_down_ = true;
    closed_.NotifyAll();
    if (acceptor_) {
      net::post(*ios_.front(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_->close(ignored);
      });
    }
    for (Connection* connection : connections_) connections.push_back(connection->weak_from_this());
  }
  for (auto& weak : connections) {
    if (auto connection = weak.lock()) connection->CloseIfIdle();
  }
  DoneCallback wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    drained_.NotifyAll();
  });
  MutexLock lock(mu_);
  drained_.Wait(mu_, [&]() REQUIRES(mu_) { return connections_.empty() || ctx.Done(); });
  if (!connections_.empty()) return ctx.Err();
  return {};
}

size_t Server::Impl::EndRequests(Clock::time_point deadline) {
  Canceler cancel;
  {
    MutexLock lock(mu_);
    cancel = cancel_serve_;
  }
  cancel();
  return workers_->WaitUntilIdle(deadline);
}

void Server::Impl::Stop() {
  std::vector<std::thread> threads;
  std::vector<net::executor_work_guard<IoExecutor>> work_guards;
  {
    MutexLock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    shutting_down_ = true;
    closed_.NotifyAll();
    threads.swap(io_threads_);
    work_guards.swap(work_guards_);
  }
  // Ends every request still running, so that handlers return; then drops the pending I/O, and
  // with it the connections, which also breaks their references back to this object.
  cancel_serve_();
  work_guards.clear();
  for (const auto& io : ios_) io->stop();
  for (auto& thread : threads) thread.join();
  workers_.reset();
  acceptor_.reset();
  ios_.clear();
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() { impl_->Stop(); }

Error Server::ListenAndServe(const Context& base_ctx,
                             const std::function<void(const std::string& address)>& on_listening) {
  return impl_->ListenAndServe(base_ctx, on_listening);
}

Error Server::Shutdown(const Context& ctx) { return impl_->Shutdown(ctx); }

size_t Server::EndRequests(Clock::time_point deadline) { return impl_->EndRequests(deadline); }

}  // namespace base::http
