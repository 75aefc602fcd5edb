// The query service: sessions, query execution with streamed result sets, and a retrying
// executor.
//
// A session is created and attached (the attach stream stays open while the session lives) and
// deleted by Close. Execute starts a query and returns a QueryResult that reads the server's
// stream part by part, so memory stays bounded however large the result: result sets in order,
// rows of each in order. Closing a result early cancels the call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ydb/errors.h"
#include "ydb/value.h"

namespace ydb {

namespace detail {
struct DriverCore;
}

struct Column {
  std::string name;
  std::shared_ptr<const Type> type;
};

// One row: one value per column of its result set.
class Row {
 public:
  const std::vector<Value>& values() const { return values_; }
  const Value& operator[](size_t i) const { return values_.at(i); }
  size_t size() const { return values_.size(); }

  // Reads the values into destinations, one per column, in column order.
  template <class... T>
  base::Error Scan(T*... out) const {
    if (sizeof...(T) != values_.size()) {
      return base::Errorf("ydb: scan into {} destinations, but the row has {} columns",
                          sizeof...(T), values_.size());
    }
    size_t i = 0;
    base::Error err;
    ((err = err ? err : scanAt(i++, out)), ...);
    return err;
  }

  std::vector<Value>& mutable_values() { return values_; }

 private:
  template <class T>
  base::Error scanAt(size_t i, T* out) const {
    if (auto err = ydb::Scan(values_[i], out)) {
      return base::Wrap(err, fmt::format("ydb: column {}", i));
    }
    return {};
  }

  std::vector<Value> values_;
};

class QueryResult {
 public:
  virtual ~QueryResult() = default;

  // Moves to the next result set, skipping what is left of the current one. False after the
  // last one; an error when the stream failed.
  virtual base::Result<bool> NextResultSet() = 0;
  // Columns and index of the current result set.
  virtual const std::vector<Column>& columns() const = 0;
  virtual int64_t index() const = 0;
  // Moves to the next row of the current result set; false at its end.
  virtual base::Result<bool> NextRow() = 0;
  virtual const Row& row() const = 0;
  // Whether the rows received so far have all been read: the next NextRow waits for the server's
  // next part. A reader that passes rows on does so here, so that none waits on the network.
  virtual bool PartDrained() const = 0;
  // Whether the server ended the stream with success. Only then is its session idle again: one
  // whose stream was cancelled stays busy on the server until the cancellation reaches it.
  virtual bool Completed() const = 0;
  // Ends the stream, cancelling the call when it has not finished. Idempotent.
  virtual base::Error Close() = 0;
};

class QuerySession {
 public:
  virtual ~QuerySession() = default;
  virtual const std::string& id() const = 0;
  // Runs a query text (YQL, no parameters, no explicit transaction). The call lives until the
  // result is read to its end or closed, or `ctx` ends.
  virtual base::Result<std::unique_ptr<QueryResult>> Execute(const base::Context& ctx,
                                                             const std::string& text) = 0;
  // Deletes the session and ends its attach stream. Idempotent.
  virtual base::Error Close(const base::Context& ctx) = 0;
};

using QueryOperation = std::function<base::Error(const base::Context&, QuerySession&)>;

class QueryClient {
 public:
  explicit QueryClient(std::shared_ptr<detail::DriverCore> core) : core_(std::move(core)) {}

  // Creates a session and attaches to it (waiting for the attach stream's first state).
  base::Result<std::unique_ptr<QuerySession>> CreateSession(const base::Context& ctx);

  // Runs `op` over a session, repeating it while the failure is retryable (see Classify) and
  // `ctx` lasts, with backoff between attempts; a failure that needs a new session gets one.
  // Returns nil or the last error.
  base::Error Do(const base::Context& ctx, const QueryOperation& op,
                 const RetryOptions& options = {});

 private:
  std::shared_ptr<detail::DriverCore> core_;
};

// The retry loop shared by the executors: calls `attempt` until it succeeds, fails for good or
// `ctx` ends (then the last failure is returned). `attempt` receives the decision of the previous
// failure, so it can replace its session.
base::Error RetryLoop(const base::Context& ctx, const RetryOptions& options,
                      const std::function<base::Error(const RetryDecision* previous)>& attempt);

}  // namespace ydb
