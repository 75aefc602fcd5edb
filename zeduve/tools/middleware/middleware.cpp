/*
 * Wraps request handling with logging and with recovery from exceptions, linked by an error list
 * kept in the request context. Both handlers run the rest of the chain through `c.Next()` and act
 * once it returns or throws. Recovery attaches an error when the peer has gone, and a log handler
 * placed outside it then finds that error and logs the request at error level. The log handler can
 * also swap in a `BodyWriter` for the duration of the chain to keep a copy of the response.
 */
#include "zeduve/tools/middleware/middleware.h"

#include <execinfo.h>
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>

namespace zeduve::tools::middleware {
namespace {

constexpr char kErrorsKey[] = "zeduve.tools.middleware.errors";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

std::string trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  // `begin` has found a character that is not blank, so the search from the end succeeds as well.
  return std::string(text.substr(begin, text.find_last_not_of(" \t") - begin + 1));
}

std::string callStack() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, count);
  std::string out;
  // Starts at 1 to leave out the frame of `callStack` itself. If no symbols could be allocated,
  // the result is empty; otherwise the one `free` below releases the array together with its
  // strings.
  for (int i = 1; symbols != nullptr && i < count; ++i) out += std::string(symbols[i]) + "\n";
  free(symbols);
  return out;
}

// The get-dsn answer carries the caller's credentials: never into the log.
constexpr std::string_view kCredentialsPath = "/api/v1/get-dsn";

}  // namespace

base::Error BodyWriter::Write(std::string_view data) {
  body_.append(data);
  return base::Wrap(inner_.Write(data), "tools module BodyWriter Write Write failed");
}

void AttachError(base::http::RequestContext& c, base::Error err) {
  std::vector<base::Error> errors;
  // The attached list is reachable only as const, so it is copied, extended and stored again,
  // which keeps the errors in the order they were attached.
  if (const auto* attached = AttachedErrors(c)) errors = *attached;
  errors.push_back(std::move(err));
  c.Set(kErrorsKey, std::move(errors));
}

const std::vector<base::Error>* AttachedErrors(const base::http::RequestContext& c) {
  const std::any* value = c.Get(kErrorsKey);
  // The pointer form of `any_cast` gives null instead of throwing if the stored value has another
  // type.
  return value ? std::any_cast<std::vector<base::Error>>(value) : nullptr;
}

std::string ClientIP(const base::http::Request& request) {
  if (auto it = request.headers.find("X-Forwarded-For"); it != request.headers.end()) {
    std::string_view value(it->value().data(), it->value().size());
    // The first entry of the list counts: "a, b" gives "a". An empty or blank entry falls through
    // to the next source.
    std::string first = trim(value.substr(0, value.find(',')));
    if (!first.empty()) return first;
  }
  if (auto it = request.headers.find("X-Real-Ip"); it != request.headers.end()) {
    std::string value = trim(std::string_view(it->value().data(), it->value().size()));
    if (!value.empty()) return value;
  }
  const std::string& address = request.remote_address;
  // Cuts at the last colon because an IPv6 host contains colons itself; its brackets are removed
  // afterwards, so "[h]:80" gives "h".
  const size_t colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return host;
}

std::string DefaultLogText(const LogParams& p) {
  return fmt::format(
      "{{TimeStamp:{:%Y-%m-%d %H:%M:%S} StatusCode:{} Latency:{}ns ClientIP:{} Method:{} Path:{} "
      "ErrorMessage:{} BodySize:{} ResponseBody:{}}}",
      p.TimeStamp, p.StatusCode, p.Latency.count(), p.ClientIP, p.Method, p.Path, p.ErrorMessage,
      p.BodySize, p.ResponseBody);
}

base::http::HandlerFunc LogMiddleware(LoggerConfig config) {
  // Must be built before `config` is moved from below. Both objects are shared and immutable, so
  // copies of the handler refer to the same ones and requests can read them concurrently.
  auto skip = std::make_shared<const std::set<std::string, std::less<>>>(config.SkipPaths.begin(),
                                                                         config.SkipPaths.end());
  auto shared = std::make_shared<const LoggerConfig>(std::move(config));
  return [skip, shared](base::http::RequestContext& c) {
    const auto start = std::chrono::steady_clock::now();
    // Path and query are copied up front, so the log shows the request as it arrived even if a
    // later handler rewrites it.
    const std::string path = c.request().path;
    const std::string raw_query = c.request().query;
    // Bodies that are never logged are not kept either.
    const bool skipped = skip->contains(path);
    const bool secret = path == kCredentialsPath;
    std::optional<BodyWriter> capture;
    base::http::RouteWriter& original = c.writer();
    if (shared->WithResponse && !skipped && !secret) {
      capture.emplace(original);
      c.SetWriter(*capture);
    }
    c.Next();
    // `capture` is local to this call, so the context must get its own writer back before the
    // handler returns. Status and size below are then read from that writer.
    if (capture) c.SetWriter(original);
    if (skipped) return;

    LogParams params;
    params.Request = &c.request();
    // Taken after the chain has run: the timestamp marks the end of the request, while the latency
    // comes from the steady clock and ignores clock adjustments.
    params.TimeStamp = std::chrono::system_clock::now();
    params.Latency = std::chrono::steady_clock::now() - start;
    params.StatusCode = c.writer().Status();
    params.ClientIP = ClientIP(c.request());
    params.Method = c.request().method;
    params.Path = raw_query.empty() ? path : path + "?" + raw_query;
    if (const auto* errors = AttachedErrors(c)) {
      for (size_t i = 0; i < errors->size(); ++i) {
        params.ErrorMessage += fmt::format("Error #{:02d}: {}\n", i + 1, (*errors)[i]);
      }
    }
    params.BodySize = static_cast<int64_t>(c.writer().Size());
    if (capture) params.ResponseBody = capture->body();

    const std::string text = shared->Formatter ? shared->Formatter(params) : DefaultLogText(params);
    // The level depends on attached errors, not on the status: a 500 without an attached error is
    // logged as info.
    if (params.ErrorMessage.empty()) {
      shared->Logger->InfolnWithCtx(c.ctx(), text);
    } else {
      shared->Logger->ErrorlnWithCtx(c.ctx(), text);
    }
  };
}

base::http::HandlerFunc CustomRecoveryWithWriter(ReportWriter out, RecoveryFunc recovery) {
  return [out = std::move(out), recovery = std::move(recovery)](base::http::RequestContext& c) {
    std::string caught;
    try {
      c.Next();
      return;
    } catch (const std::exception& e) {
      caught = e.what();
    } catch (...) {
      caught = "unknown exception";
    }
    const std::string text = lower(caught);
    // The client is gone, so no response is attempted and `recovery` is not called. The text was
    // lowered to match regardless of case, but the report and the attached error keep the original
    // spelling.
    if (text.find("broken pipe") != std::string::npos ||
        text.find("connection reset by peer") != std::string::npos) {
      out(fmt::format("{}\n{} {}\n", caught, c.request().method, c.request().target));
      AttachError(c, base::Error::New(caught));
      c.Abort();
      return;
    }
    out(fmt::format("[Recovery] {:%Y/%m/%d - %H:%M:%S} panic recovered:\n{}\n{}",
                    std::chrono::system_clock::now(), caught, callStack()));
    // The response is left entirely to `recovery`; no error is attached on this path.
    recovery(c, caught);
  };
}

}  // namespace zeduve::tools::middleware
