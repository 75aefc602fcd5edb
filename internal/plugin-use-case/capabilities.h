// What the HTTP layer knows of a connector: a base use case (`Interface`) and optional
// capabilities on top of it. A handler whose route needs a capability asks for it at each request
// with `As<Capability>(use_case)` and answers 501 when the use case does not offer it.
//
// A connector offers a capability by deriving from its interface; every capability derives
// virtually from `Interface`, so one object implements the base once:
//
//   class UseCase : public TabularSourceInterface, public DatabaseInterface { ... };
//
// This build's connector, the YDB use case, lives in internal/ruzovezu-vod/plugin-use-case.
#pragma once

#include <boost/json/value.hpp>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "zeduve/tools/remote/plugin-client/plugin_client.h"
#include "zeduve/tools/types/info.h"

namespace internal::plugin_use_case {

namespace plugin_client = zeduve::tools::remote::plugin_client;

// Rows of one record of a load, as the producer read them: a piece of the JSON array of the
// record's rows, which the consumer writes at once. A record's first piece begins with "[", the
// pieces follow one another as the rows arrive, and the record's last one (`ends_record`) closes
// the array; `complete` marks the load's last record. A record of `limit` rows may thus reach the
// client in several pieces, and none is held whole.
struct RecordRows {
  std::string text;
  size_t rows = 0;
  bool ends_record = false;
  bool complete = false;
};

// The queues of one load: the producer sends the pieces of zero or more records (`DataChunk`s with
// `Complete` false), then those of one record with `Complete` true, or, at any point, one error,
// and nothing after either. Both queues are unbuffered: a send returns once the consumer has
// taken the element, or fails with the context's error when `ctx` ends first (the element is then
// withdrawn). Neither queue is ever closed; the consumer stops after the complete record, an
// error or the end of its context. Thread-safe.
class LoadQueues {
 public:
  using Item = std::variant<RecordRows, base::Error>;

  base::Error SendRows(const base::Context& ctx, RecordRows rows) {
    return channel_.Send(ctx, Item(std::move(rows)));
  }
  base::Error SendError(const base::Context& ctx, base::Error err) {
    return channel_.Send(ctx, Item(std::move(err)));
  }
  // The next rows or error, whichever the producer sends first; fails when `ctx` ends.
  base::Result<Item> Receive(const base::Context& ctx) { return channel_.Receive(ctx); }

 private:
  base::Channel<Item> channel_;
};

// The base use case. `ctx` is the request's context: it carries the trace span and ends when the
// client goes away or the service terminates; every operation must end promptly then.
class Interface {
 public:
  virtual ~Interface() = default;

  virtual base::Error CheckConnection(const base::Context& ctx,
                                      const plugin_client::ConnectRequest& request) = 0;
  virtual base::Result<plugin_client::GetColumnsResponse> GetColumns(
      const base::Context& ctx, const plugin_client::GetColumnsRequest& request) = 0;
  // The connector descriptor; a fresh record on each call, the same for the life of the process
  // (the HTTP handler renders it once). Cannot fail.
  virtual zeduve::tools::types::InfoResponse Info(const base::Context& ctx) = 0;
  // Starts the producer task and returns its queues at once; every failure arrives on them.
  virtual std::shared_ptr<LoadQueues> LoadData(const base::Context& ctx,
                                               const plugin_client::LoadDataRequest& request) = 0;
};

class TabularSourceInterface : public virtual Interface {
 public:
  virtual base::Result<plugin_client::GetRowsResponse> GetRows(
      const base::Context& ctx, const plugin_client::GetRowsRequest& request) = 0;
};

class ApiInterfaceList : public virtual Interface {
 public:
  virtual base::Result<plugin_client::DatasetListResponse> DatasetList(
      const base::Context& ctx, const plugin_client::DatasetListRequest& request) = 0;
};

class ApiInterfaceTable : public virtual Interface {
 public:
  virtual base::Result<plugin_client::DatasetTableResponse> DatasetTable(
      const base::Context& ctx, const plugin_client::DatasetTableRequest& request) = 0;
};

class DatabaseInterface : public virtual Interface {
 public:
  virtual base::Result<plugin_client::GetAggregateResponse> Aggregate(
      const base::Context& ctx, const plugin_client::GetAggregateRequest& request) = 0;
  // The names of the aggregate functions the connector implements.
  virtual std::vector<std::string> AggregateFuncsImplemented() = 0;
  virtual base::Result<plugin_client::CountAggregateResponse> CountAggregate(
      const base::Context& ctx, const plugin_client::CountAggregateRequest& request) = 0;
  virtual plugin_client::GetDSNResponse GetDsn(const plugin_client::GetDSNRequest& request) = 0;
  // Ends when `ctx` does (the client went away, the service stops), however many tables remain.
  virtual base::Result<plugin_client::TableListResponse> TableList(
      const base::Context& ctx, const plugin_client::TableListRequest& request) = 0;
};

// One call of the export capability: the route's path parameters and the request body as JSON.
struct ExportCall {
  std::map<std::string, std::string> params;  // "id", "page_name" where the route has them
  boost::json::value body;
};

// File export of rows and archives; the answer is written as JSON.
class ExporterInterface : public virtual Interface {
 public:
  virtual base::Result<boost::json::value> CreateArchive(const base::Context& ctx,
                                                         const ExportCall& call) = 0;
  virtual base::Result<boost::json::value> DownloadArchive(const base::Context& ctx,
                                                           const ExportCall& call) = 0;
  virtual base::Result<boost::json::value> Export(const base::Context& ctx,
                                                  const ExportCall& call) = 0;
  virtual base::Result<boost::json::value> ExportToArchive(const base::Context& ctx,
                                                           const ExportCall& call) = 0;
};

// The capability `C` of `use_case`, or nullptr when it does not offer it.
template <class C>
C* As(Interface& use_case) {
  return dynamic_cast<C*>(&use_case);
}

}  // namespace internal::plugin_use_case
