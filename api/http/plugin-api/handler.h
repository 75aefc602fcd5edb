// The connector API: each handler turns one request of the platform into a call of the
// connector's use case and writes the result, and `LoadDataMiddleware` + `LoadData` stream a whole
// query result as JSON records.
//
// Routes that need a capability the use case does not offer answer 501 with an empty body before
// the request body is read. Failures are answered through the REST service's `ResponseError`.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/http/router.h"
#include "internal/plugin-use-case/capabilities.h"
#include "internal/tools/rest-service/rest_service.h"
#include "zeduve/tools/logger.h"

namespace api::http::plugin_api {

namespace plugin_client = zeduve::tools::remote::plugin_client;

// The key of the per-request store under which `LoadDataMiddleware` leaves the bound request.
inline constexpr char kBodyKey[] = "body";

class RecordStream;

class Handler {
 public:
  // Borrows `rest_service` and `use_case`, which must outlive the handler.
  Handler(internal::tools::rest_service::Service& rest_service,
          internal::plugin_use_case::Interface& use_case,
          std::shared_ptr<zeduve::tools::Logger> logger);

  void Info(base::http::RequestContext& c);
  void GetColumns(base::http::RequestContext& c);
  // Binds the load request, stores it under "body" and sends status 200 with the stream headers
  // at once, before any data exists.
  void LoadDataMiddleware(base::http::RequestContext& c);
  // Writes the records the use case produces, each flushed as its rows arrive (RecordStream),
  // until the complete record, an error, the end of the request context or a write failure.
  void LoadData(base::http::RequestContext& c);
  void DatasetList(base::http::RequestContext& c);
  void DatasetTable(base::http::RequestContext& c);
  void GetRows(base::http::RequestContext& c);
  void GetDsn(base::http::RequestContext& c);
  void Aggregate(base::http::RequestContext& c);
  void CountAggregate(base::http::RequestContext& c);
  void TableList(base::http::RequestContext& c);
  void AggregateFuncsImplemented(base::http::RequestContext& c);
  // Answers 200 with no body and no content type when the connection works.
  void CheckConnection(base::http::RequestContext& c);

 private:
  // Checks the capability, binds a `Request` and answers what `call(capability, request)` returns.
  template <class Capability, class Request, class Call>
  void serve(base::http::RequestContext& c, Call call);
  // Runs one step of the stream; returns whether the stream ends.
  bool loadStep(base::http::RequestContext& c, internal::plugin_use_case::LoadQueues& queues,
                RecordStream& stream);

  internal::tools::rest_service::Service& rest_service_;
  internal::plugin_use_case::Interface& use_case_;
  std::shared_ptr<zeduve::tools::Logger> logger_;
  std::once_flag info_once_;
  std::string info_json_;  // the descriptor's answer, written by the first Info call
};

// Borrows `rest_service` and `use_case`, which must outlive the handler; aborts with "is nil!" when
// one is absent. Logs through the system logger unless `logger` is given.
std::unique_ptr<Handler> NewHandler(internal::tools::rest_service::Service* rest_service,
                                    internal::plugin_use_case::Interface* use_case,
                                    std::shared_ptr<zeduve::tools::Logger> logger = nullptr);

// Writes a load's records, compact JSON back to back, as their rows arrive: a record's head
// before its first rows, the rows as they come, its tail after its last; what a step writes is
// flushed at once. An error closes an open record with the rows written so far, "complete" false
// and the error's text, so the stream still ends with a valid record that says what went wrong;
// with no record open it is a record of its own, whose data is null. Not thread-safe.
class RecordStream {
 public:
  explicit RecordStream(base::http::ResponseWriter& writer) : writer_(writer) {}

  base::Error Rows(const internal::plugin_use_case::RecordRows& rows);
  base::Error Fail(std::string_view error_text);

 private:
  base::Error write(std::string_view text);

  base::http::ResponseWriter& writer_;
  bool open_ = false;
};

// The text an error record carries: the service error's own text when the chain holds one, else
// the innermost cause's text.
std::string chunkErrorText(const base::Error& err);

}  // namespace api::http::plugin_api
