// One connection of the HTTP server: reading its requests, handing them to their handler and
// writing the responses back, one exchange after another.
#include <fmt/format.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <optional>

#include "base/http/server_impl.h"
#include "base/mutex.h"

namespace base::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// A response larger than this is sent in chunks even when the handler never flushes.
constexpr size_t kAutoFlushBytes = 64 * 1024;

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

std::string statusLine(int status) {
  auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

}  // namespace

template <class T>
class Server::Impl::Connection::Completion {
 public:
  void Set(T value) {
    MutexLock lock(mu_);
    value_.emplace(std::move(value));
    cv_.NotifyAll();
  }
  // Waits for the value, or for `ctx` to end (nullopt), and takes it: one waiter per completion.
  std::optional<T> Wait(const Context& ctx) {
    DoneCallback wake = ctx.OnDone([this] {
      MutexLock lock(mu_);
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    cv_.Wait(mu_, [&]() REQUIRES(mu_) { return value_.has_value() || ctx.Done(); });
    return std::move(value_);
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

Server::Impl::Connection::Connection(std::shared_ptr<Impl> server, tcp::socket socket,
                                     IoExecutor io)
    : server_(std::move(server)), io_(std::move(io)), socket_(std::move(socket)), read_timer_(io_) {
  server_->Register(this);
  beast::error_code ignored;
  auto endpoint = socket_.remote_endpoint(ignored);
  remote_address_ =
      ignored ? "" : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Server::Impl::Connection::~Connection() { server_->Unregister(this); }

void Server::Impl::Connection::Start() {
  net::dispatch(io_, [self = shared_from_this()] { self->readHeader(); });
}

void Server::Impl::Connection::CloseIfIdle() {
  net::post(io_, [self = shared_from_this()] {
    if (self->idle_) self->Close();
  });
}

void Server::Impl::Connection::readHeader() {
  if (server_->ShuttingDown()) return Close();
  idle_ = true;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(server_->options_.max_header_bytes));
  // A declared length over the limit is not refused while the header is read: the handler answers
  // it, so that it is logged and counted like every other request (see onHeader).
  parser_->body_limit(boost::none);
  body_refused_ = false;
  startReadTimer();
  beast::http::async_read_header(
      socket_, buffer_, *parser_,
      net::bind_executor(io_, [self = shared_from_this()](beast::error_code error, size_t) {
        self->onHeader(error);
      }));
}

void Server::Impl::Connection::startReadTimer() {
  if (server_->options_.read_timeout <= Clock::duration::zero()) return;
  read_timer_.expires_after(server_->options_.read_timeout);
  read_timer_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) self->Close();  // the request took too long to arrive
  });
}

void Server::Impl::Connection::drain() {
  socket_.async_read_some(
      net::buffer(watch_buffer_),
      net::bind_executor(io_, [self = shared_from_this()](beast::error_code error, size_t) {
        if (!error) self->drain();
      }));
}

void Server::Impl::Connection::Close() {
  beast::error_code ignored;
  read_timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

// The handler's side of one response; lives on the worker thread.
class Server::Impl::Connection::Writer final : public ResponseWriter {
 public:
  // An inline writer belongs to a handler running on the connection's I/O thread: it never waits
  // for that thread, so it keeps the whole response until `Finish`.
  Writer(std::shared_ptr<Connection> connection, Context ctx, bool head_request, bool on_io_thread)
      : connection_(std::move(connection)),
        ctx_(std::move(ctx)),
        head_request_(head_request),
        on_io_thread_(on_io_thread) {}

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error Write(std::string_view data) override {
    if (gone_) return gone_;
    if (status_ == 0) status_ = 200;
    pending_.append(data);
    size_ += data.size();
    if (pending_.size() >= kAutoFlushBytes && !on_io_thread_) return Flush();
    return {};
  }
  Error Flush() override {
    if (gone_) return gone_;
    if (status_ == 0) status_ = 200;
    if (on_io_thread_) return {};
    // Every earlier flush waited for its bytes to leave: with nothing new there is nothing to do.
    if (header_sent_ && (pending_.empty() || head_request_)) return {};
    auto out = std::make_shared<Outgoing>();
    if (!header_sent_) {
      chunked_ = headers_.find(beast::http::field::content_length) == headers_.end();
      if (chunked_) headers_.set(beast::http::field::transfer_encoding, "chunked");
      out->head = headerBlock();
      header_sent_ = true;
    }
    // The body goes out from the buffer it was written into, framed by buffers of its own.
    if (!pending_.empty() && !head_request_) {
      if (chunked_) fmt::format_to(std::back_inserter(out->head), "{:x}\r\n", pending_.size());
      out->body.swap(pending_);
      out->chunk_end = chunked_;
    }
    pending_.clear();
    auto done = std::make_shared<Completion<Error>>();
    net::post(connection_->io_,
              [connection = connection_, out, done] { connection->writeBytes(out, done); });
    std::optional<Error> result = done->Wait(ctx_);
    if (!result)
      gone_ = Wrap(ctx_.Err(), "write response");
    else if (*result)
      gone_ = *result;
    // Sent: the buffer, with its capacity, serves the next writes.
    if (result) pending_.swap(out->body);
    pending_.clear();
    return gone_;
  }
  int Status() const override { return status_ == 0 ? 200 : status_; }
  bool HeaderWritten() const override { return status_ != 0; }
  uint64_t Size() const override { return size_; }

  // Sends what is left and ends the response; the connection goes on by itself.
  void Finish(bool keep_alive, bool failed) {
    auto bytes = std::make_shared<std::string>();
    if (!gone_) {
      if (!header_sent_) {
        if (failed) {
          status_ = 500;
          headers_.clear();
          pending_.clear();
        }
        if (status_ == 0) status_ = 200;
        if (!keep_alive) headers_.set(beast::http::field::connection, "close");
        if (headers_.find(beast::http::field::content_length) == headers_.end() && status_ >= 200 &&
            status_ != 204 && status_ != 304) {
          headers_.set(beast::http::field::content_length, std::to_string(pending_.size()));
        }
        *bytes = headerBlock();
        if (!head_request_) bytes->append(pending_);
      } else if (chunked_ && !failed) {
        takePending(*bytes);
        bytes->append("0\r\n\r\n");
      } else {
        keep_alive = false;  // a broken or fixed-length stream cannot be ended cleanly
      }
    } else {
      keep_alive = false;
    }
    auto finish = [connection = connection_, bytes, keep_alive] {
      connection->finish(bytes, keep_alive);
    };
    if (on_io_thread_) return finish();
    net::post(connection_->io_, std::move(finish));
  }

 private:
  // Moves the buffered body bytes to the end of `bytes`, framed as one chunk when the response
  // is chunked, without an intermediate copy: the buffer itself is handed over when it can be.
  void takePending(std::string& bytes) {
    if (!pending_.empty() && !head_request_) {
      if (chunked_) fmt::format_to(std::back_inserter(bytes), "{:x}\r\n", pending_.size());
      if (bytes.empty()) {
        bytes.swap(pending_);
      } else {
        bytes.append(pending_);
      }
      if (chunked_) bytes.append("\r\n");
    }
    pending_.clear();
  }

  std::string headerBlock() {
    if (headers_.find(beast::http::field::date) == headers_.end()) {
      headers_.set(beast::http::field::date, httpDate());
    }
    std::string block = statusLine(status_);
    for (const auto& field : headers_) {
      block.append(field.name_string().data(), field.name_string().size()).append(": ");
      block.append(field.value().data(), field.value().size()).append("\r\n");
    }
    block.append("\r\n");
    return block;
  }

  std::shared_ptr<Connection> connection_;
  Context ctx_;
  const bool head_request_;
  const bool on_io_thread_;
  Headers headers_;
  int status_ = 0;
  std::string pending_;
  uint64_t size_ = 0;
  bool header_sent_ = false;
  bool chunked_ = false;
  Error gone_;
};

void Server::Impl::Connection::onHeader(beast::error_code error) {
  if (error == beast::http::error::header_limit) {
    return refuseAndClose(431, "431 Request Header Fields Too Large");
  }
  if (error == beast::http::error::end_of_stream || error == net::error::eof ||
      error == net::error::operation_aborted || error == net::error::connection_reset) {
    return Close();
  }
  if (error) return refuseAndClose(400, "400 Bad Request");
  // A body whose last transfer coding is not chunked has no length a server can trust: taking
  // one would let a proxy in front see another request boundary than ours.
  if (parser_->get().count(beast::http::field::transfer_encoding) != 0 && !parser_->chunked()) {
    return refuseAndClose(400, "400 Bad Request");
  }
  const uint64_t limit = server_->options_.max_body_bytes;
  const auto length = parser_->content_length();
  body_refused_ = length && *length > limit;
  // A chunked body is counted as it arrives.
  parser_->body_limit(limit);
  idle_ = false;
  dispatch();
}

void Server::Impl::Connection::dispatch() {
  const auto& message = parser_->get();
  Request request;
  // Named, not structured bindings: the lambdas below capture them.
  auto with_cancel = WithCancel(server_->serve_ctx_);
  const Context ctx = std::move(with_cancel.first);
  Canceler cancel = std::move(with_cancel.second);
  request.ctx = ctx;
  cancel_request_ = cancel;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  auto url = boost::urls::parse_origin_form(request.target);
  if (url) {
    request.path = url->path();
    request.query = std::string(url->encoded_query());
  } else {
    request.path = request.target;
  }
  request.remote_address = remote_address_;
  request.headers = message.base();
  if (auto length = parser_->content_length())
    request.content_length = static_cast<int64_t>(*length);
  else if (!parser_->chunked())
    request.content_length = 0;
  keep_alive_ = message.keep_alive();
  finishing_ = false;

  const bool body_done = parser_->is_done();
  const bool head = request.method == "HEAD";
  if (body_refused_) {
    // Never read: the connection closes after the answer, which the client reads first.
    keep_alive_ = false;
    request.body_reader = [] { return Result<std::string>(Fail(BodyTooLarge())); };
  } else if (body_done) {
    read_timer_.cancel();
    request.body_reader = [] { return Result<std::string>(std::string()); };
    if (server_->options_.serve_inline && server_->options_.serve_inline(request)) {
      // Nothing to watch for: the handler returns before the socket is read again.
      Writer writer(shared_from_this(), request.ctx, head, /*on_io_thread=*/true);
      serve(writer, request);
      cancel();
      return;
    }
    watch();
  } else {
    request.body_reader = [self = shared_from_this(), ctx]() -> Result<std::string> {
      auto done = std::make_shared<Completion<Result<std::string>>>();
      net::post(self->io_, [self, done] { self->readBody(done); });
      auto result = done->Wait(ctx);
      if (!result) return Fail(Wrap(ctx.Err(), "read request body"));
      return std::move(*result);
    };
  }

  server_->workers_->Submit(
      [self = shared_from_this(), request = std::move(request), head, cancel]() mutable {
        Writer writer(self, request.ctx, head, /*on_io_thread=*/false);
        self->serve(writer, request);
        cancel();
      });
}

void Server::Impl::Connection::serve(Writer& writer, Request& request) {
  bool failed = false;
  try {
    server_->handler_(writer, request);
  } catch (const std::exception& e) {
    failed = true;
    std::cerr << "http: panic serving " << remote_address_ << ": " << e.what() << '\n';
  } catch (...) {
    failed = true;
    std::cerr << "http: panic serving " << remote_address_ << '\n';
  }
  const bool body_consumed =
      (request.BodyWasRead() || request.content_length == 0) && !body_refused_;
  writer.Finish(!failed && body_consumed, failed);
}

void Server::Impl::Connection::readBody(
    const std::shared_ptr<Completion<Result<std::string>>>& done) {
  auto on_body = [self = shared_from_this(), done](beast::error_code error, size_t) {
    self->read_timer_.cancel();
    if (error == beast::http::error::body_limit) {
      self->keep_alive_ = false;
      self->body_refused_ = true;
      done->Set(Fail(BodyTooLarge()));
      return;
    }
    if (error) {
      self->keep_alive_ = false;
      done->Set(Fail(Error::New("read request body: " + error.message())));
      return;
    }
    done->Set(std::move(self->parser_->get().body()));
    self->watch();
  };
  if (parser_->is_done()) return on_body({}, 0);
  const auto& headers = parser_->get();
  auto expect = headers.find(beast::http::field::expect);
  if (expect != headers.end() && beast::iequals(expect->value(), "100-continue")) {
    auto interim = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
    net::async_write(socket_, net::buffer(*interim),
                     net::bind_executor(io_, [self = shared_from_this(), interim, on_body](
                                                 beast::error_code error, size_t) mutable {
                       if (error) return on_body(error, 0);
                       beast::http::async_read(self->socket_, self->buffer_, *self->parser_,
                                               net::bind_executor(self->io_, on_body));
                     }));
    return;
  }
  beast::http::async_read(socket_, buffer_, *parser_, net::bind_executor(io_, on_body));
}

void Server::Impl::Connection::watch() {
  watching_ = true;
  socket_.async_read_some(
      net::buffer(watch_buffer_),
      net::bind_executor(io_, [self = shared_from_this()](beast::error_code error, size_t n) {
        self->watching_ = false;
        if (!error) {
          // A pipelined request: keep its bytes for the next parse and stop watching.
          auto space = self->buffer_.prepare(n);
          std::memcpy(space.data(), self->watch_buffer_.data(), n);
          self->buffer_.commit(n);
        } else if (error != net::error::operation_aborted) {
          self->keep_alive_ = false;
          self->cancel_request_.Cancel(ClientDisconnected());
        }
        if (self->finishing_) self->afterExchange();
      }));
}

void Server::Impl::Connection::writeBytes(const std::shared_ptr<Outgoing>& out,
                                          const std::shared_ptr<Completion<Error>>& done) {
  const std::array<net::const_buffer, 3> buffers = {
      net::buffer(out->head), net::buffer(out->body),
      net::buffer(out->chunk_end ? std::string_view("\r\n") : std::string_view())};
  net::async_write(socket_, buffers,
                   net::bind_executor(io_, [self = shared_from_this(), out, done](
                                               beast::error_code error, size_t) {
                     if (error) {
                       self->keep_alive_ = false;
                       self->cancel_request_.Cancel(ClientDisconnected());
                       done->Set(Error::New("write response: " + error.message()));
                       return;
                     }
                     done->Set(Error());
                   }));
}

void Server::Impl::Connection::finish(const std::shared_ptr<std::string>& bytes, bool keep_alive) {
  keep_alive_ = keep_alive_ && keep_alive;
  auto after_write = [self = shared_from_this()] {
    self->finishing_ = true;
    if (self->watching_) {
      beast::error_code ignored;
      self->socket_.cancel(ignored);  // the watch completes with operation_aborted
      return;
    }
    self->afterExchange();
  };
  if (bytes->empty()) return after_write();
  net::async_write(socket_, net::buffer(*bytes),
                   net::bind_executor(io_, [self = shared_from_this(), bytes, after_write](
                                               beast::error_code error, size_t) {
                     if (error) self->keep_alive_ = false;
                     after_write();
                   }));
}

void Server::Impl::Connection::afterExchange() {
  finishing_ = false;
  cancel_request_ = Canceler();
  if (keep_alive_) return readHeader();
  if (body_refused_) return closeAfterAnswer();
  Close();
}

void Server::Impl::Connection::refuseAndClose(int status, std::string_view body) {
  auto bytes = std::make_shared<std::string>(statusLine(status));
  bytes->append("Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  bytes->append(body);
  net::async_write(
      socket_, net::buffer(*bytes),
      net::bind_executor(io_, [self = shared_from_this(), bytes](beast::error_code, size_t) {
        self->closeAfterAnswer();
      }));
}

void Server::Impl::Connection::closeAfterAnswer() {
  // The client may still be sending: closing with unread bytes would reset the connection, and
  // the answer with it. Stop sending, read what comes for a moment, then close.
  beast::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  read_timer_.expires_after(std::chrono::milliseconds(500));
  read_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->Close(); });
  drain();
}

}  // namespace base::http
