// Request logging and panic recovery for the router.
//
// `LogMiddleware` writes one log record per handled request (except for the skip paths) after the
// rest of the chain has run, with the request's context so that the record carries the request's
// trace identifier. With `WithResponse` the response body is captured through a `BodyWriter` and
// added to the record. `CustomRecoveryWithWriter` turns an exception escaping a handler into an
// answer of the caller's choosing and a report on a line writer.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/http/router.h"
#include "zeduve/tools/logger.h"

namespace zeduve::tools::middleware {

// The facts about one handled request.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct LogParams {
  const base::http::Request* Request = nullptr;
  std::chrono::system_clock::time_point TimeStamp;  // when the request finished
  int StatusCode = 0;
  std::chrono::nanoseconds Latency{0};
  std::string ClientIP;  // forwarding headers first, then the peer address
  std::string Method;
  std::string Path;          // with "?" and the raw query when there is one
  std::string ErrorMessage;  // "Error #01: ...\n" per attached error; "" when none
  int64_t BodySize = 0;
  std::string ResponseBody;  // captured body; "" unless WithResponse
};
// NOLINTEND(readability-identifier-naming)

using LogFormatter = std::function<std::string(const LogParams&)>;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct LoggerConfig {
  std::shared_ptr<tools::Logger> Logger;
  LogFormatter Formatter;  // may be empty: the whole record's default text is logged
  std::vector<std::string> SkipPaths;
  bool WithResponse = false;
};
// NOLINTEND(readability-identifier-naming)

base::http::HandlerFunc LogMiddleware(LoggerConfig config);

// The default text of a record when no formatter is configured.
std::string DefaultLogText(const LogParams& params);

// Attaches an error to the request; the request log lists attached errors in `ErrorMessage`.
void AttachError(base::http::RequestContext& c, base::Error err);
const std::vector<base::Error>* AttachedErrors(const base::http::RequestContext& c);

// The client address: X-Forwarded-For (first entry), X-Real-Ip, then the peer's host.
std::string ClientIP(const base::http::Request& request);

// Writes every body byte both into a buffer and to the wrapped writer; all other operations go to
// the wrapped writer, so streaming keeps working through it.
class BodyWriter final : public base::http::RouteWriter {
 public:
  explicit BodyWriter(base::http::RouteWriter& inner) : inner_(inner) {}

  base::http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::Error Write(std::string_view data) override;
  base::Error Flush() override { return inner_.Flush(); }
  int Status() const override { return inner_.Status(); }
  bool HeaderWritten() const override { return inner_.HeaderWritten(); }
  uint64_t Size() const override { return inner_.Size(); }
  void WriteHeaderNow() override { inner_.WriteHeaderNow(); }
  bool Written() const override { return inner_.Written(); }

  const std::string& body() const { return body_; }

 private:
  base::http::RouteWriter& inner_;
  std::string body_;
};

// Where reports go (one call per report; a line writer logs each line).
using ReportWriter = std::function<void(std::string_view)>;
// The answer to a caught exception; `caught` is its description.
using RecoveryFunc = std::function<void(base::http::RequestContext& c, const std::string& caught)>;

// Catches exceptions escaping the rest of the chain. When the exception says the client's
// connection broke ("broken pipe", "connection reset by peer"), writes a short report, attaches
// the error to the request and stops the chain without answering; otherwise writes a report with
// the time, the exception and the call stack, and calls `recovery`.
base::http::HandlerFunc CustomRecoveryWithWriter(ReportWriter out, RecoveryFunc recovery);

}  // namespace zeduve::tools::middleware
