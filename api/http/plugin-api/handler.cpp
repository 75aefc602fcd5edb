/*
 * Serves the connector's routes in two ways. Plain calls go through the `serve` template, which
 * finds the capability, binds the request, runs the call and picks the form of the answer from the
 * call's return type. A load runs as two handlers on one route: the first binds the request and
 * sends the headers, the second takes pieces of records from a queue and writes them through
 * `RecordStream`. Once those headers are out the status stays 200, so a later failure travels
 * inside the stream as an error record.
 */
#include "api/http/plugin-api/handler.h"

#include <stdexcept>

#include "base/dependencies.h"
#include "base/http/server.h"
#include "zeduve/tools/logging/system-logger/system_logger.h"
#include "zeduve/tools/server-errors/server_errors.h"

namespace api::http::plugin_api {
namespace {

namespace puc = internal::plugin_use_case;
namespace rest = internal::tools::rest_service;
using base::http::RequestContext;

constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";

// Pieces of rows written as JSON (a page, aggregate rows) this large go to the response by
// themselves, so that a large answer is never copied into one buffer.
constexpr size_t kPassOnBytes = 64 * 1024;

// The headers leave before the value is rendered, so a value must be known good when it gets here:
// the status can no longer change. Large pieces leave through the sink while rendering, and the
// last write sends what is still buffered.
template <class T>
void answerJSON(RequestContext& c, const T& value) {
  auto& writer = c.writer();
  writer.WriteHeader(200);
  writer.Header().set(boost::beast::http::field::content_type, kJsonContentType);
  writer.WriteHeaderNow();
  rest::json::Writer w;
  // A client that went away is seen by the caller's context.
  w.SetSink([&writer](std::string_view text) { (void)writer.Write(text); }, kPassOnBytes);
  rest::json::Write(w, value);
  (void)writer.Write(w.str());
}

// The server ends the request context with this cause when the client's connection is gone.
bool clientGone(const RequestContext& c) {
  // A context that ended for another cause gives false; ending the stream is then left to
  // `loadStep`.
  return c.ctx().Done() && base::Is(c.ctx().Cause(), base::http::ClientDisconnected());
}

}  // namespace

Handler::Handler(rest::Service& rest_service, puc::Interface& use_case,
                 std::shared_ptr<zeduve::tools::Logger> logger)
    : rest_service_(rest_service), use_case_(use_case), logger_(std::move(logger)) {}

std::unique_ptr<Handler> NewHandler(rest::Service* rest_service, puc::Interface* use_case,
                                    std::shared_ptr<zeduve::tools::Logger> logger) {
  base::RequireDependencies("plugin_api NewHandler", {{"rest service", rest_service != nullptr},
                                                      {"use case", use_case != nullptr}});
  // `Handlers` passes on a null logger by default, and this is where it is replaced. The
  // constructor has no such fallback, and the load stream dereferences the logger on its error
  // paths.
  if (!logger) logger = zeduve::tools::logging::system_logger::GetSystemLogger();
  return std::make_unique<Handler>(*rest_service, *use_case, std::move(logger));
}

// `call` may return three kinds of result: a bare `base::Error`, which is a failure when set; a
// result holding either a value or an error; or a plain value that cannot fail. The branch is
// chosen at compile time, so changing a use case method's return type also changes how its route
// answers.
template <class Capability, class Request, class Call>
void Handler::serve(RequestContext& c, Call call) {
  Capability* capability = puc::As<Capability>(use_case_);
  if (capability == nullptr) {
    c.AbortWithStatus(501);
    return;
  }
  Request request;
  if (base::Error err = rest_service_.Bind(c, request, rest::Binding::kJSON)) {
    rest_service_.ResponseError(c, err);
    return;
  }
  auto result = call(*capability, request);
  if constexpr (std::is_same_v<decltype(result), base::Error>) {
    if (result) {
      rest_service_.ResponseError(c, result);
      return;
    }
    // Status only: no body, no content type.
    c.writer().WriteHeader(200);
  } else if constexpr (requires {
                         result.has_value();
                         result.error();
                       }) {
    if (!result) {
      rest_service_.ResponseError(c, result.error());
      return;
    }
    answerJSON(c, *result);
  } else {
    answerJSON(c, result);
  }
}

// Concurrent first calls wait in `call_once` until the text is ready; later ones only read it. The
// first request's context is the one used, so the descriptor must not depend on the request. If
// rendering throws, the flag stays unset and the next call tries again.
void Handler::Info(RequestContext& c) {
  // Rendered once: building and writing the descriptor cost as much as the rest of the request.
  std::call_once(info_once_, [&] { info_json_ = rest::json::Marshal(use_case_.Info(c.ctx())); });
  c.Data(200, kJsonContentType, info_json_);
}

void Handler::GetColumns(RequestContext& c) {
  serve<puc::Interface, plugin_client::GetColumnsRequest>(
      c, [&](puc::Interface& u, const auto& r) { return u.GetColumns(c.ctx(), r); });
}

void Handler::DatasetList(RequestContext& c) {
  serve<puc::ApiInterfaceList, plugin_client::DatasetListRequest>(
      c, [&](puc::ApiInterfaceList& u, const auto& r) { return u.DatasetList(c.ctx(), r); });
}

void Handler::DatasetTable(RequestContext& c) {
  serve<puc::ApiInterfaceTable, plugin_client::DatasetTableRequest>(
      c, [&](puc::ApiInterfaceTable& u, const auto& r) { return u.DatasetTable(c.ctx(), r); });
}

void Handler::GetRows(RequestContext& c) {
  serve<puc::TabularSourceInterface, plugin_client::GetRowsRequest>(
      c, [&](puc::TabularSourceInterface& u, const auto& r) { return u.GetRows(c.ctx(), r); });
}

void Handler::GetDsn(RequestContext& c) {
  serve<puc::DatabaseInterface, plugin_client::GetDSNRequest>(
      c, [](puc::DatabaseInterface& u, const auto& r) { return u.GetDsn(r); });
}

void Handler::Aggregate(RequestContext& c) {
  serve<puc::DatabaseInterface, plugin_client::GetAggregateRequest>(
      c, [&](puc::DatabaseInterface& u, const auto& r) { return u.Aggregate(c.ctx(), r); });
}

void Handler::CountAggregate(RequestContext& c) {
  serve<puc::DatabaseInterface, plugin_client::CountAggregateRequest>(
      c, [&](puc::DatabaseInterface& u, const auto& r) { return u.CountAggregate(c.ctx(), r); });
}

void Handler::TableList(RequestContext& c) {
  serve<puc::DatabaseInterface, plugin_client::TableListRequest>(
      c, [&](puc::DatabaseInterface& u, const auto& r) { return u.TableList(c.ctx(), r); });
}

// There is no request to bind here, so the capability check is done by hand instead of through
// `serve`.
void Handler::AggregateFuncsImplemented(RequestContext& c) {
  auto* database = puc::As<puc::DatabaseInterface>(use_case_);
  if (database == nullptr) {
    c.AbortWithStatus(501);
    return;
  }
  answerJSON(c, database->AggregateFuncsImplemented());
}

void Handler::CheckConnection(RequestContext& c) {
  serve<puc::Interface, plugin_client::ConnectRequest>(
      c, [&](puc::Interface& u, const auto& r) { return u.CheckConnection(c.ctx(), r); });
}

void Handler::LoadDataMiddleware(RequestContext& c) {
  plugin_client::LoadDataRequest request;
  // Binding comes before the headers because an error status can only be sent while they are still
  // unsent.
  if (base::Error err = rest_service_.Bind(c, request, rest::Binding::kJSON)) {
    rest_service_.ResponseError(c, err);
    return;
  }
  // `LoadData` reads this back by the same key and exact type, so the two must change together.
  c.Set(kBodyKey, std::move(request));
  auto& header = c.writer().Header();
  header.set("Content-Type", "application/x-ndjson");
  header.set("Cache-Control", "no-cache");
  header.set("Connection", "keep-alive");
  // The length of the body is unknown at this point, hence chunks instead of a content length.
  header.set("Transfer-Encoding", "chunked");
  c.writer().WriteHeader(200);
  c.writer().WriteHeaderNow();
  (void)c.writer().Flush();  // a client already gone is seen by the stream's first step
}

void Handler::LoadData(RequestContext& c) {
  // Bound by the route's first step, so the headers leave before any YDB work; docs/ARCHITECTURE.md
  const std::any* stored = c.Get(kBodyKey);
  // The pointer form of `any_cast` gives null for a different stored type, so a missing entry and
  // a mistyped one both end in the throw below.
  const auto* request = stored ? std::any_cast<plugin_client::LoadDataRequest>(stored) : nullptr;
  if (request == nullptr) {
    throw std::logic_error("plugin_api Handler LoadData: no load request stored under \"body\"");
  }
  auto queues = use_case_.LoadData(c.ctx(), *request);
  RecordStream stream(c.writer());
  for (;;) {
    // Tested before each step, so a departed client ends the load without waiting for another
    // piece.
    if (clientGone(c)) {
      logger_->ErrorfWithCtx(c.ctx(), "client gone in middle of stream");
      return;
    }
    if (loadStep(c, *queues, stream)) return;
  }
}

bool Handler::loadStep(RequestContext& c, puc::LoadQueues& queues, RecordStream& stream) {
  auto item = queues.Receive(c.ctx());
  // An empty item is taken as the end of the request context: its error is logged and no further
  // record is written.
  if (!item) {
    logger_->ErrorfWithCtx(c.ctx(), "{}", c.ctx().Err());
    return true;
  }
  // A failure ends the stream after its error record; only the rows branch can clear this.
  bool stop = true;
  base::Error err;
  if (const auto* failure = std::get_if<base::Error>(&*item)) {
    logger_->ErrorfWithCtx(c.ctx(), "{}", *failure);
    err = stream.Fail(chunkErrorText(*failure));
  } else {
    const auto& rows = std::get<puc::RecordRows>(*item);
    err = stream.Rows(rows);
    // One load may hold several records. A piece with `ends_record` true and `complete` false
    // closes its record, and the loop goes on with the next one.
    stop = rows.ends_record && rows.complete;
  }
  if (err) {
    logger_->ErrorfWithCtx(c.ctx(), "plugin_api Handler LoadData writeChunk failed: {}", err);
    return true;
  }
  return stop;
}

namespace {

// A record's text around its rows: the record with null data, cut at the null. The members and
// their order stay those of the record's one JSON description.
struct RecordFrame {
  std::string head;  // up to the rows: {"data":
  std::string tail;  // after them: ,"progress":0,...}
};

plugin_client::DataChunk record(bool complete, std::string_view error) {
  plugin_client::DataChunk chunk;
  chunk.Complete = complete;
  chunk.Error = std::string(error);
  return chunk;
}

// Relies on the compact text containing `"data":null` without spaces. For
// `{"data":null,"progress":0,...}` the match is at 1 and 11 long, so `rows` is 1 + 11 - 4 = 8: the
// head is the first 8 characters, `{"data":`, and the tail starts at 12 with the comma.
RecordFrame recordFrame(bool complete, std::string_view error) {
  constexpr std::string_view kData = R"("data":null)";
  std::string text = rest::json::Marshal(record(complete, error));
  const size_t data = text.find(kData);
  const size_t rows = data + kData.size() - std::string_view("null").size();
  return {text.substr(0, rows), text.substr(data + kData.size())};
}

// The two frames without error text are built once, on first use, and shared by all streams;
// initialising local statics is thread-safe. Frames with an error text are built per failure in
// `Fail`.
const RecordFrame& frameOf(bool complete) {
  static const RecordFrame kIncomplete = recordFrame(false, "");
  static const RecordFrame kComplete = recordFrame(true, "");
  return complete ? kComplete : kIncomplete;
}

}  // namespace

// Neither head nor tail holds the array's brackets, so the pieces' own text must open and close
// it. `open_` carries over between calls: a record in three pieces gets its head with the first
// and its tail with the third.
base::Error RecordStream::Rows(const puc::RecordRows& rows) {
  if (!open_) {
    // Whether this record will be the complete one is not known yet; the head is the same either
    // way, as the flag sits in the tail.
    if (auto err = write(frameOf(false).head)) return err;
    open_ = true;
  }
  if (auto err = write(rows.text)) return err;
  if (rows.ends_record) {
    open_ = false;
    if (auto err = write(frameOf(rows.complete).tail)) return err;
  }
  return base::Wrap(writer_.Flush(), "module_api - writeChunk Write failed");
}

// After a piece such as `[{"a":1}` this writes `]` and a tail with the error; the head is not
// repeated, since it has already gone out.
base::Error RecordStream::Fail(std::string_view error_text) {
  // An open record keeps the rows written so far: its array is closed and the record ends.
  const std::string text = open_ ? "]" + recordFrame(false, error_text).tail
                                 : rest::json::Marshal(record(false, error_text));
  open_ = false;
  if (auto err = write(text)) return err;
  return base::Wrap(writer_.Flush(), "module_api - writeChunk Write failed");
}

base::Error RecordStream::write(std::string_view text) {
  return base::Wrap(writer_.Write(text), "module_api - writeChunk Write failed");
}

std::string chunkErrorText(const base::Error& err) {
  if (const auto* service_error = zeduve::tools::server_errors::AsServiceError(err)) {
    return service_error->Text();
  }
  // Text added by wrapping on the way up does not reach the client; `loadStep` logs the failure
  // itself before asking for this text.
  return base::Innermost(err).Text();
}

}  // namespace api::http::plugin_api
