// An HTTP/1.1 server: asynchronous I/O on a small thread pool, handlers on worker threads.
//
// Connections are read with Boost.Beast; a parsed request is handed to a worker, which may block
// (on YDB, on other services) without stalling any I/O thread. Requests that the options name as
// never blocking are served on the I/O thread that read them instead: a hand-off to a worker and
// back costs more than answering them. While a handler runs, its
// connection watches the socket, so a client that goes away cancels the request context. Response
// bytes are handed to the connection and the handler waits until they are sent, which bounds the
// memory of a streaming response. Idle keep-alive connections hold no thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/http/request.h"

namespace base::http {

// What `ListenAndServe` returns after `Shutdown`: "http: Server closed".
const Error& ServerClosed();

// The cause of a request context that ended because the client went away: "client disconnected".
const Error& ClientDisconnected();

// What reading a request body larger than `max_body_bytes` gives: "http: request body too large".
// The body is not read; the connection closes after the answer.
const Error& BodyTooLarge();

using Handler = std::function<void(ResponseWriter&, Request&)>;

struct ServerOptions {
  // An IP address (IPv6 with or without brackets), a host name (its first address that can be
  // bound), or empty for every interface.
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: any free port (see `on_listening`)
  // Limit for reading a whole request, body included; zero means none.
  Clock::duration read_timeout{};
  // Largest request header block; larger ones are answered 431.
  size_t max_header_bytes = 1 << 20;
  // Largest request body a handler may read; a larger one reads as `BodyTooLarge()`, so that the
  // handler answers it (413) like any other request.
  uint64_t max_body_bytes = 64ull << 20;
  // I/O threads; 0 means one per CPU the process may use.
  size_t io_threads = 0;
  // Whether a request's handler never blocks: such requests are served on the I/O thread, without
  // a worker. Asked only for requests whose whole body has arrived with the header (a GET). Their
  // response is sent whole when the handler returns: `Flush` sends nothing, so a handler that
  // streams must not be named here. Empty: every request goes to a worker.
  std::function<bool(const Request&)> serve_inline;
};

class Server {
 public:
  Server(Handler handler, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes every connection and joins every thread.
  ~Server();

  // Binds, then serves until `Shutdown`. Every request context derives from `base_ctx`.
  // `on_listening` receives the bound "host:port" once the socket listens. Always returns an
  // error: the bind or listen failure, or `ServerClosed()` after `Shutdown`.
  Error ListenAndServe(const Context& base_ctx,
                       const std::function<void(const std::string& address)>& on_listening = {});

  // Stops accepting, closes idle connections and waits for active ones until `ctx` ends (then
  // returns its error). Safe to call from any thread, more than once.
  Error Shutdown(const Context& ctx);

  // Ends every request still running (their contexts end, which ends the work of handlers that
  // honour them) and waits for their handlers to return until `deadline`. Returns how many are
  // still running then: such handlers cannot be waited for, and the server must not be destroyed
  // while they run (the process ends instead). For the end of a graceful shutdown.
  size_t EndRequests(Clock::time_point deadline);

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::http
