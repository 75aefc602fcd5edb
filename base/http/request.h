// What a handler sees of an HTTP request and how it answers: transport-free, so handlers and
// middleware are tested without sockets.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace base::http {

using Headers = boost::beast::http::fields;

// Reads the request body on demand; called at most once per request by `Request::Body`.
using BodyReader = std::function<Result<std::string>()>;

struct Request {
  // Ends when the client goes away, when the response is complete, or when the server's base
  // context ends. Middleware may replace it with a derived context.
  Context ctx;
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // decoded path
  std::string query;   // raw query, without "?"
  std::string remote_address;
  Headers headers;
  int64_t content_length = -1;  // -1 when unknown (chunked)

  // The whole body, read on first use and kept with the request. Handlers that never call it
  // leave the body unread.
  const Result<std::string>& Body();
  bool BodyWasRead() const { return body_read_; }

  BodyReader body_reader;  // set by the server (or a test)

 private:
  bool body_read_ = false;
  Result<std::string> body_;
};

// The response side. Not thread-safe: one handler writes at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Response headers; changes after the header is sent have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Without it, the first write sends 200.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes. Fails when the client is gone.
  virtual Error Write(std::string_view data) = 0;
  // Sends the header and everything written so far now, and waits until it is on the wire.
  virtual Error Flush() = 0;

  virtual int Status() const = 0;          // 200 until set
  virtual bool HeaderWritten() const = 0;  // whether a status was set or a byte written
  virtual uint64_t Size() const = 0;       // body bytes written so far
};

}  // namespace base::http
