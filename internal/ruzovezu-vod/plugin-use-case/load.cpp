// The streamed load: a producer task that reads a query's whole result through the query
// service and hands it to the HTTP handler as records of `limit` rows, each written as JSON text
// and handed on in pieces as its rows arrive.
#include <exception>
#include <utility>

#include "base/mutex.h"
#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"
#include "internal/ruzovezu-vod/plugin-use-case/row_encoder.h"
#include "internal/services/operational-metrics/operational_metrics.h"
#include "ydb/query.h"

namespace internal::ruzovezu_vod::plugin_use_case {

namespace {

namespace json = zeduve::tools::types::json;
namespace operational_metrics = internal::services::operational_metrics;

const base::Error& contextDone() {
  static const base::Error err = base::Error::New("context done");
  return err;
}

// The rows of the record being read, as the text of its JSON array, taken in pieces: the rows
// read since the last piece, whenever the reader hands them on.
class RecordPieces {
 public:
  explicit RecordPieces(size_t limit) : limit_(limit) {}

  base::Error Add(const RowEncoder& encoder, const ydb::Row& row) {
    if (!open_) {
      writer_.BeginArray();
      open_ = true;
    }
    if (auto err = encoder.Write(writer_, row)) return err;
    ++piece_rows_;
    ++record_rows_;
    return {};
  }

  // Whether the record holds `limit` rows; with a limit of 0 it never does.
  bool Full() const { return limit_ != 0 && record_rows_ == limit_; }

  // The rows read since the last piece; nullopt when there are none.
  std::optional<puc::RecordRows> TakePiece() {
    if (piece_rows_ == 0) return std::nullopt;
    return take(false, false);
  }

  // The record's last piece: the rows not yet taken, closing its array (an empty record when no
  // row was added).
  puc::RecordRows TakeEnd(bool complete) {
    if (!open_) writer_.BeginArray();
    writer_.EndArray();
    open_ = false;
    record_rows_ = 0;
    return take(true, complete);
  }

 private:
  puc::RecordRows take(bool ends_record, bool complete) {
    puc::RecordRows rows{.text = writer_.Take(),
                         .rows = piece_rows_,
                         .ends_record = ends_record,
                         .complete = complete};
    piece_rows_ = 0;
    // Pieces of one load are alike: the next grows to this one's size without copying.
    writer_.Reserve(rows.text.size());
    return rows;
  }

  const size_t limit_;
  json::Writer writer_;
  bool open_ = false;
  size_t piece_rows_ = 0;
  size_t record_rows_ = 0;
};

// One attempt at reading the whole result. `handed_out` turns true once the consumer has taken
// rows: from then on the attempt must not be repeated.
class ReadOperation {
 public:
  ReadOperation(const base::Context& request_ctx, const std::string& query,
                const RowEncoder& encoder, size_t limit, puc::LoadQueues& queues)
      : request_ctx_(request_ctx),
        query_(query),
        encoder_(encoder),
        limit_(limit),
        queues_(queues) {}

  bool handed_out() const { return handed_out_; }

  base::Error operator()(const base::Context& ctx, ydb::QuerySession& session) {
    auto result = session.Execute(ctx, query_);
    if (!result) return base::Wrap(result.error(), "module_use_case useCase read Query failed");
    struct CloseResult {
      ydb::QueryResult& result;
      ~CloseResult() { (void)result.Close(); }
    } close_result{**result};

    // Rows go on as each result part has been read, so that memory holds one part whatever the
    // limit, and a record ends when it holds `limit` rows.
    RecordPieces record(limit_);
    for (;;) {
      auto more_sets = (*result)->NextResultSet();
      if (!more_sets) {
        return base::Wrap(more_sets.error(), "module_use_case useCase read ResultSets failed");
      }
      if (!*more_sets) break;
      bool checked = false;
      for (;;) {
        auto more_rows = (*result)->NextRow();
        if (!more_rows) {
          return base::Wrap(more_rows.error(), "module_use_case useCase read Rows failed");
        }
        if (!*more_rows) break;
        base::Error scanned = checked ? base::Error() : encoder_.Check((*result)->columns());
        checked = true;
        if (!scanned) scanned = record.Add(encoder_, (*result)->row());
        if (scanned) return base::Wrap(scanned, "module_use_case useCase read Scan failed");
        std::optional<puc::RecordRows> rows;
        if (record.Full()) {
          rows = record.TakeEnd(false);
        } else if ((*result)->PartDrained()) {
          rows = record.TakePiece();
        }
        if (rows) {
          if (auto err = send(std::move(*rows))) {
            return base::Wrap(err, "module_use_case useCase read sendData failed");
          }
        }
      }
    }
    if (auto err = send(record.TakeEnd(true))) {
      return base::Wrap(err, "module_use_case useCase read sendCompleteData failed");
    }
    return {};
  }

 private:
  base::Error send(puc::RecordRows rows) {
    if (request_ctx_.Done()) return contextDone();
    const size_t count = rows.rows;
    const size_t bytes = rows.text.size();
    if (queues_.SendRows(request_ctx_, std::move(rows))) return contextDone();
    handed_out_ = true;
    operational_metrics::AddStreamed(count, bytes);
    return {};
  }

  const base::Context& request_ctx_;
  const std::string& query_;
  const RowEncoder& encoder_;
  const size_t limit_;
  puc::LoadQueues& queues_;
  bool handed_out_ = false;
};

}  // namespace

void UseCase::read(const base::Context& ctx, const plugin_client::LoadDataRequest& request,
                   puc::LoadQueues& queues) {
  if (request.Limit < 0) {
    (void)queues.SendError(
        ctx, base::Wrap(base::Errorf("limit {} is negative: ask for 0 (all rows in one chunk) or "
                                     "more rows per chunk",
                                     request.Limit),
                        "module_use_case useCase read failed"));
    return;
  }
  auto driver = service_->YDBConnect(ctx, request.ConnectFields);
  if (!driver) {
    (void)queues.SendError(
        ctx, base::Wrap(driver.error(), "module_use_case useCase read Connect failed"));
    return;
  }
  // The driver goes back to the pool when the load ends (closed, when pooling is off).
  struct ReleaseDriver {
    UseCase& use_case;
    const base::Context& ctx;
    ydb::DriverPool::Lease& lease;
    ~ReleaseDriver() {
      if (base::Error err = lease.Release()) {
        use_case.logger_->ErrorfWithCtx(
            ctx, "{}", base::Wrap(err, "plugin_use_case useCase LoadData read failed"));
      }
    }
  } release_driver{*this, ctx, *driver};

  const std::string query = service_->PrepareSql(request.QueryFields);
  auto columns = getColumnsWrap(ctx, request.ConnectFields, request.QueryFields, false);
  if (!columns) {
    (void)queues.SendError(
        ctx, base::Wrap(columns.error(), "module_use_case useCase read GetColumns failed"));
    return;
  }

  const RowEncoder encoder = RowEncoder::ForLoad(
      *columns, [this](std::string_view type) { return service_->ExcludeType(type); });
  ReadOperation operation(ctx, query, encoder, static_cast<size_t>(request.Limit), queues);
  // A repeat after rows went out would send them again, and the consumer cannot tell them from new
  // ones: only failures before the first rows are retried.
  ydb::RetryOptions options{.idempotent = true,
                            .may_repeat = [&operation] { return !operation.handed_out(); }};
  operational_metrics::YdbTimer timer(operational_metrics::YdbOperation::kLoad, ctx);
  base::Error err = driver->driver().Query().Do(
      ctx,
      [&operation](const base::Context& op_ctx, ydb::QuerySession& session) {
        return operation(op_ctx, session);
      },
      options);
  timer.Done(err);
  if (err) {
    (void)queues.SendError(ctx, base::Wrap(err, "plugin_use_case useCase read Query Do failed"));
  }
}

std::shared_ptr<puc::LoadQueues> UseCase::LoadData(const base::Context& ctx,
                                                   const plugin_client::LoadDataRequest& request) {
  auto queues = std::make_shared<puc::LoadQueues>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock lock(mu_);
  // The use case lives as long as the process: reap the finished producers here, or every load
  // request would leave a thread behind until shutdown.
  std::erase_if(producers_, [](Producer& producer) {
    if (!producer.done->load(std::memory_order_acquire)) return false;
    producer.thread.join();
    return true;
  });
  producers_.push_back({std::thread([this, queues, ctx, request, done] {
                          const operational_metrics::LoadInProgress in_progress;
                          // A fault inside the producer ends this load, not the service.
                          try {
                            read(ctx, request, *queues);
                          } catch (const std::exception& fault) {
                            (void)queues->SendError(ctx, base::Errorf("panic: {}", fault.what()));
                          } catch (...) {
                            (void)queues->SendError(ctx, base::Error::New("panic: unknown fault"));
                          }
                          done->store(true, std::memory_order_release);
                        }),
                        done});
  return queues;
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
