// HTTP requests over libcurl, for every part of the service that calls out over HTTP (the platform
// clients' transport, the IAM token exchange of the YDB client). This folder is the only one that
// sees curl.
//
// A transfer runs on its caller's thread, through a multi handle of its own, so that it can
// return as soon as the answer's headers arrived and the caller then pulls the body at its own
// pace. A multi handle and its easy handle form a slot: the multi handle's connection cache keeps
// the slot's one keep-alive connection. A `ConnectionPool` keeps the slots of finished transfers
// by origin, so that the next request to the same service reuses the connection; a transfer
// without a pool has a connection of its own, closed when the transfer ends.
//
// Every wait of a transfer ends with its context: the transfer then fails with the context's
// error. Errors do not say which request failed; callers put that in front.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace base::curl {

// Header fields in order, as sent or as received.
using HeaderFields = std::vector<std::pair<std::string, std::string>>;

// A body sent while it is read: fills up to `size` bytes of `buffer` and returns how many, 0 at
// its end. Called on the transfer's thread.
using BodySource = std::function<Result<size_t>(char* buffer, size_t size)>;

struct Request {
  std::string method = "GET";
  std::string url;  // http or https; other schemes are refused
  // Sent in this order; a field with an empty value is sent with an empty value. No
  // "Expect: 100-continue" round trip precedes a body, and a body goes without a content type
  // unless a "Content-Type" field is given.
  HeaderFields header;
  // The whole body, or none. Without either body, POST, PUT and PATCH send an empty one.
  std::optional<std::string> body;
  // A one-pass body, sent chunked as it is read; takes precedence over `body`.
  BodySource body_source;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The limit of the whole transfer, body included, for callers that want one beyond their
  // context; none: the context alone bounds it.
  std::optional<std::chrono::milliseconds> time_limit;
};

// Idle keep-alive connections by origin, at most `max_idle_per_origin` for each. Thread-safe;
// transfers keep their pool alive.
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t max_idle_per_origin);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

 private:
  friend class Transfer;
  struct Slot;

  // An idle slot connected to `origin`, or a new one.
  std::unique_ptr<Slot> take(const std::string& origin);
  // Keeps `slot` for the next transfer to `origin`, or closes it when enough are kept.
  void put(const std::string& origin, std::unique_ptr<Slot> slot);

  const size_t max_idle_per_origin_;
  Mutex mu_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<Slot>>> idle_ GUARDED_BY(mu_);
};

// One request, from sending it until its answer's body is read or abandoned. Used by one thread
// at a time.
class Transfer {
 public:
  // A transfer on a connection of its own.
  Transfer(Context ctx, Request request);
  // A transfer on one of `pool`'s connections to `origin` ("https://host:443"); a transfer that
  // completes gives its connection back.
  Transfer(Context ctx, Request request, std::shared_ptr<ConnectionPool> pool, std::string origin);
  ~Transfer();
  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;

  // Sends the request and waits until the final answer's headers arrived. HTTP error statuses
  // are answers, not errors.
  Error Send();

  // The answer, once `Send` succeeded.
  int status_code() const;
  const std::string& reason() const;  // as the server wrote it; may be empty
  const HeaderFields& header() const;

  // Reads up to `size` bytes of the answer's body into `buffer`; 0 at its end. Blocks until some
  // bytes, the end, a failure or the end of the context.
  Result<size_t> Read(char* buffer, size_t size);

  // Ends the transfer (destruction does too). A connection whose answer was not read to its end
  // is closed instead of going back to the pool.
  void Close();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole answer, for small ones.
struct Answer {
  int status_code = 0;
  std::string body;
};

// Sends `request` on a connection of its own and reads the answer's body to its end; fails when
// the body exceeds `max_body` bytes.
Result<Answer> Fetch(const Context& ctx, Request request, size_t max_body);

}  // namespace base::curl
