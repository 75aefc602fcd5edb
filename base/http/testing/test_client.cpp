/*
 * Implements the blocking test client: requests are built as text and written in one go, and
 * responses are parsed incrementally from `buffer_`, which `fill` tops up from the socket. `Read`
 * and `ReadChunk` continue with the parser that `ReadHeader` sets up, so a header must be read
 * before any chunk. Bytes that belong to a later response stay in `buffer_` for the next
 * `ReadHeader`, which is what makes pipelined answers readable.
 */
#include "base/http/testing/test_client.h"

#include <fmt/format.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <utility>

namespace base::http::testing {

namespace net = boost::asio;
namespace beast = boost::beast;

TestClient::TestClient(uint16_t port, std::chrono::milliseconds timeout)
    : socket_(io_), timeout_(timeout) {
  // Throws if the connection is refused, as this overload takes no error code. The I/O context is
  // never run, since the socket is used synchronously throughout.
  socket_.connect({net::ip::make_address("127.0.0.1"), port});
}

Error TestClient::SendRaw(const std::string& bytes) {
  beast::error_code error;
  net::write(socket_, net::buffer(bytes), error);
  if (error) return Error::New("send: " + error.message());
  return {};
}

Error TestClient::Send(const std::string& method, const std::string& target,
                       const std::string& body, const std::string& extra_headers) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
  // An empty POST still states a length of 0; a GET without a body states none.
  if (!body.empty() || method == "POST")
    request += fmt::format("Content-Length: {}\r\n", body.size());
  request += extra_headers + "\r\n" + body;
  return SendRaw(request);
}

// Waits for readable bytes within the timeout, then reads what is there into the buffer.
Error TestClient::fill() {
  // A blocking read has no time limit of its own, so the wait happens here. The timeout applies to
  // each wait, not to a whole response.
  pollfd fd{socket_.native_handle(), POLLIN, 0};
  int ready = ::poll(&fd, 1, static_cast<int>(timeout_.count()));
  if (ready <= 0) return Error::New("read: timed out");
  beast::error_code error;
  size_t n = socket_.read_some(buffer_.prepare(64 * 1024), error);
  if (error) return Error::New("read: " + error.message());
  buffer_.commit(n);
  return {};
}

Result<TestResponse> TestClient::ReadHeader() {
  parser_.emplace();
  parser_->body_limit(boost::none);
  // Makes the parser stop after each element, first the header and then single chunks, so
  // `ReadChunk` can hand them out separately.
  parser_->eager(false);
  parser_->on_chunk_body(on_chunk_);
  chunks_.clear();
  while (!parser_->is_header_done()) {
    beast::error_code error;
    size_t used = parser_->put(buffer_.data(), error);
    buffer_.consume(used);
    if (error == beast::http::error::need_more || (!error && !parser_->is_header_done())) {
      if (Error err = fill()) return Fail(err);
      continue;
    }
    if (error) return Fail(Error::New("parse: " + error.message()));
  }
  TestResponse response;
  response.status = static_cast<int>(parser_->get().result_int());
  response.headers = parser_->get().base();
  return response;
}

Result<std::optional<std::string>> TestClient::ReadChunk() {
  while (chunks_.empty() && !parser_->is_done()) {
    beast::error_code error;
    size_t used = buffer_.size() ? parser_->put(buffer_.data(), error) : 0;
    buffer_.consume(used);
    if (!chunks_.empty() || parser_->is_done()) break;
    if (error && error != beast::http::error::need_more) {
      return Fail(Error::New("parse: " + error.message()));
    }
    // Nothing consumed means the parser needs more bytes than are buffered. After progress, such
    // as a chunk's size line, the loop parses again first, because waiting on the socket could
    // block on data already here.
    if (used == 0) {
      if (Error err = fill()) return Fail(err);
    }
  }
  if (chunks_.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::exchange(chunks_, {}));
}

Result<TestResponse> TestClient::Read() {
  auto header = ReadHeader();
  if (!header) return header;
  parser_->eager(true);
  while (!parser_->is_done()) {
    beast::error_code error;
    size_t used = buffer_.size() ? parser_->put(buffer_.data(), error) : 0;
    buffer_.consume(used);
    if (parser_->is_done()) break;
    if (error && error != beast::http::error::need_more) {
      return Fail(Error::New("parse: " + error.message()));
    }
    if (used == 0) {
      if (Error err = fill()) {
        // A response without a length ends with the connection.
        beast::error_code eof_error;
        // Completes only a body delimited by the close; one cut short of its declared length stays
        // unfinished, and the read error is returned.
        parser_->put_eof(eof_error);
        if (parser_->is_done()) break;
        return Fail(err);
      }
    }
  }
  // With a chunk callback set, chunked data lands in `chunks_` and not in the parser's own body.
  header->body = parser_->chunked() ? std::exchange(chunks_, {}) : parser_->get().body();
  return header;
}

Result<TestResponse> TestClient::Do(const std::string& method, const std::string& target,
                                    const std::string& body, const std::string& extra_headers) {
  if (Error err = Send(method, target, body, extra_headers)) return Fail(err);
  return Read();
}

bool TestClient::ServerClosed() {
  pollfd fd{socket_.native_handle(), POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout_.count())) <= 0) return false;
  char byte;
  beast::error_code error;
  // Takes a byte off the stream if there is one, so call this only after the expected responses
  // have been read.
  size_t n = socket_.read_some(net::buffer(&byte, 1), error);
  return error && n == 0;
}

void TestClient::Close() {
  beast::error_code ignored;
  socket_.close(ignored);
}

}  // namespace base::http::testing
