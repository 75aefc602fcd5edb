// The HTTP server's insides, shared by its two halves: the listener with its threads and its
// lifecycle (server.cpp), and one connection's exchanges (connection.cpp). Nothing outside this
// folder includes it.
#pragma once

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/http/worker_pool.h"
#include "base/mutex.h"

namespace base::http {

class Server::Impl : public std::enable_shared_from_this<Server::Impl> {
 public:
  class Connection;
  using IoExecutor = boost::asio::io_context::executor_type;

  Impl(Handler handler, ServerOptions options);

  Error ListenAndServe(const Context& base_ctx,
                       const std::function<void(const std::string&)>& on_listening);
  Error Listen(const boost::asio::ip::tcp::endpoint& endpoint);
  Error Shutdown(const Context& ctx);
  size_t EndRequests(Clock::time_point deadline);
  void Stop();

  // Kept by the connections while they live, so that `Shutdown` knows what it waits for.
  void Register(Connection* connection);
  void Unregister(Connection* connection);
  bool ShuttingDown();

 private:
  void accept() REQUIRES(mu_);

  // Also used by the connections (a nested class).
  const Handler handler_;
  const ServerOptions options_;
  // Set once, under `mu_`, before the I/O threads start; read without it from then on.
  Context serve_ctx_;
  Canceler cancel_serve_;
  std::optional<WorkerPool> workers_{std::in_place};

  Mutex mu_;
  CondVar drained_;  // a connection went
  CondVar closed_;   // shutting down
  std::set<Connection*> connections_ GUARDED_BY(mu_);
  bool serving_ GUARDED_BY(mu_) = false;
  bool shutting_down_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;

  // Declared last: destroying the I/O contexts destroys pending handlers, and with them the
  // connections, which unregister from the members above. One context per I/O thread, run by that
  // thread alone: a connection stays on the context it was accepted onto, so serving it never
  // hands work between I/O threads (which costs a wake-up each time) nor contends with them.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  // Keep the I/O threads running while handlers may still post work to their connections.
  std::vector<boost::asio::executor_work_guard<IoExecutor>> work_guards_ GUARDED_BY(mu_);
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;  // on the first context
  size_t next_io_ GUARDED_BY(mu_) = 0;                      // the context of the next connection
  std::vector<std::thread> io_threads_ GUARDED_BY(mu_);
};

// One connection. It lives on the I/O context it was accepted onto, whose one thread runs all of
// its handlers; every member is used on that thread only, except where noted.
class Server::Impl::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Impl> server, boost::asio::ip::tcp::socket socket, IoExecutor io);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Start();
  // Closes the connection if it waits for a request; from any thread.
  void CloseIfIdle();

 private:
  class Writer;
  friend class Writer;
  // A waitable result of an operation that runs on the connection's I/O thread.
  template <class T>
  class Completion;
  // One flush: the header block or a chunk's size line, the body bytes, the end of the chunk.
  struct Outgoing {
    std::string head;
    std::string body;
    bool chunk_end = false;
  };

  void readHeader();
  void startReadTimer();
  void onHeader(boost::beast::error_code error);
  void dispatch();
  // Runs the handler and ends the response; on a worker, or on the I/O thread for inline requests.
  void serve(Writer& writer, Request& request);
  void readBody(const std::shared_ptr<Completion<Result<std::string>>>& done);
  // Watches the socket while the handler runs: end of stream means the client is gone.
  void watch();
  void writeBytes(const std::shared_ptr<Outgoing>& out,
                  const std::shared_ptr<Completion<Error>>& done);
  void finish(const std::shared_ptr<std::string>& bytes, bool keep_alive);
  void afterExchange();
  void refuseAndClose(int status, std::string_view body);
  void closeAfterAnswer();
  void drain();
  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  void Close();

  std::shared_ptr<Impl> server_;
  const IoExecutor io_;  // runs this connection's handlers
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer read_timer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::string remote_address_;
  bool idle_ = true;

  // The running exchange.
  Canceler cancel_request_;
  std::array<char, 512> watch_buffer_{};
  bool watching_ = false;
  bool finishing_ = false;
  bool keep_alive_ = false;
  bool body_refused_ = false;  // the body is over the limit: never read, the connection closes
};

}  // namespace base::http
