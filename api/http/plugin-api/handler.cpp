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

template <class T>
void answerJSON(RequestContext& c, const T& value) {
  c.Data(200, kJsonContentType, rest::json::Marshal(value));
}

// The server ends the request context with this cause when the client's connection is gone.
bool clientGone(const RequestContext& c) {
  return c.ctx().Done() && base::Is(c.ctx().Cause(), base::http::ClientDisconnected());
}

}  // namespace

Handler::Handler(std::shared_ptr<rest::Service> rest_service,
                 std::shared_ptr<puc::Interface> use_case,
                 std::shared_ptr<zeduve::tools::Logger> logger)
    : rest_service_(std::move(rest_service)),
      use_case_(std::move(use_case)),
      logger_(std::move(logger)) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<rest::Service> rest_service,
                                    std::shared_ptr<puc::Interface> use_case,
                                    std::shared_ptr<zeduve::tools::Logger> logger) {
  base::RequireDependencies("plugin_api NewHandler", {{"rest service", rest_service != nullptr},
                                                      {"use case", use_case != nullptr}});
  if (!logger) logger = zeduve::tools::logging::system_logger::GetSystemLogger();
  return std::make_shared<Handler>(std::move(rest_service), std::move(use_case), std::move(logger));
}

template <class Capability, class Request, class Call>
void Handler::serve(RequestContext& c, Call call) {
  Capability* capability = puc::As<Capability>(*use_case_);
  if (capability == nullptr) {
    c.AbortWithStatus(501);
    return;
  }
  Request request;
  if (base::Error err = rest_service_->Bind(c, request, rest::Binding::kJSON)) {
    rest_service_->ResponseError(c, err);
    return;
  }
  auto result = call(*capability, request);
  if constexpr (std::is_same_v<decltype(result), base::Error>) {
    if (result) {
      rest_service_->ResponseError(c, result);
      return;
    }
    // Status only: no body, no content type.
    c.writer().WriteHeader(200);
  } else if constexpr (requires {
                         result.has_value();
                         result.error();
                       }) {
    if (!result) {
      rest_service_->ResponseError(c, result.error());
      return;
    }
    answerJSON(c, *result);
  } else {
    answerJSON(c, result);
  }
}

void Handler::Info(RequestContext& c) {
  // Rendered once: building and writing the descriptor cost as much as the rest of the request.
  std::call_once(info_once_, [&] { info_json_ = rest::json::Marshal(use_case_->Info(c.ctx())); });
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
      c, [](puc::DatabaseInterface& u, const auto& r) { return u.TableList(r); });
}

void Handler::AggregateFuncsImplemented(RequestContext& c) {
  auto* database = puc::As<puc::DatabaseInterface>(*use_case_);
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
  if (base::Error err = rest_service_->Bind(c, request, rest::Binding::kJSON)) {
    rest_service_->ResponseError(c, err);
    return;
  }
  c.Set(kBodyKey, std::move(request));
  auto& header = c.writer().Header();
  header.set("Content-Type", "application/x-ndjson");
  header.set("Cache-Control", "no-cache");
  header.set("Connection", "keep-alive");
  header.set("Transfer-Encoding", "chunked");
  c.writer().WriteHeader(200);
  c.writer().WriteHeaderNow();
  (void)c.writer().Flush();  // a client already gone is seen by the stream's first step
}

void Handler::LoadData(RequestContext& c) {
  const std::any* stored = c.Get(kBodyKey);
  const auto* request = stored ? std::any_cast<plugin_client::LoadDataRequest>(stored) : nullptr;
  if (request == nullptr) {
    throw std::logic_error("plugin_api Handler LoadData: no load request stored under \"body\"");
  }
  auto queues = use_case_->LoadData(c.ctx(), *request);
  for (;;) {
    if (clientGone(c)) {
      logger_->ErrorfWithCtx(c.ctx(), "client gone in middle of stream");
      return;
    }
    if (loadStep(c, *queues)) return;
  }
}

bool Handler::loadStep(RequestContext& c, puc::LoadQueues& queues) {
  auto item = queues.Receive(c.ctx());
  if (!item) {
    logger_->ErrorfWithCtx(c.ctx(), "{}", c.ctx().Err());
    return true;
  }
  bool stop = true;
  plugin_client::DataChunk chunk;
  if (auto* err = std::get_if<base::Error>(&*item)) {
    logger_->ErrorfWithCtx(c.ctx(), "{}", *err);
    chunk.Error = chunkErrorText(*err);
  } else {
    chunk = std::move(std::get<plugin_client::DataChunk>(*item));
    stop = chunk.Complete;
  }
  base::Error err = writeChunk(c.writer(), chunk);
  if (!err) err = base::Wrap(c.writer().Flush(), "module_api - writeChunk Write failed");
  if (err) {
    logger_->ErrorfWithCtx(c.ctx(), "plugin_api Handler LoadData writeChunk failed: {}", err);
    return true;
  }
  return stop;
}

base::Error writeChunk(base::http::ResponseWriter& writer, const plugin_client::DataChunk& chunk) {
  // The record is its rows' text and a few members: room for them all at once spares copying
  // the rows at each doubling of the record's buffer.
  constexpr size_t kMembers = 128;
  const auto* rows = std::get_if<zeduve::tools::types::JsonRows>(&chunk.Data);
  // The writer of records cannot fail: non-finite numbers are written as null.
  return base::Wrap(
      writer.Write(rest::json::Marshal(chunk, rows ? rows->text.size() + kMembers : 0)),
      "module_api - writeChunk Write failed");
}

std::string chunkErrorText(const base::Error& err) {
  if (const auto* service_error = zeduve::tools::server_errors::AsServiceError(err)) {
    return service_error->Text();
  }
  return base::Innermost(err).Text();
}

}  // namespace api::http::plugin_api
