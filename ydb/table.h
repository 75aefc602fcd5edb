// The table service: sessions, table descriptions and a retrying executor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "ydb/errors.h"
#include "ydb/types.h"

namespace ydb {

namespace detail {
struct DriverCore;
}

struct TableColumn {
  std::string name;
  Type type;  // nullable columns are Optional<...>

  std::string TypeText() const { return type.Text(); }
};

struct TableDescription {
  std::string name;
  std::vector<TableColumn> columns;
  std::vector<std::string> primary_key;
};

class TableSession {
 public:
  virtual ~TableSession() = default;
  virtual const std::string& id() const = 0;
  // Describes the table at `path`: absolute ("/local/shop/orders") or relative to the database.
  virtual base::Result<TableDescription> DescribeTable(const base::Context& ctx,
                                                       const std::string& path) = 0;
  // Deletes the session. Idempotent.
  virtual base::Error Close(const base::Context& ctx) = 0;
};

using TableOperation = std::function<base::Error(const base::Context&, TableSession&)>;

class TableClient {
 public:
  explicit TableClient(std::shared_ptr<detail::DriverCore> core) : core_(std::move(core)) {}
  ~TableClient();

  base::Result<std::unique_ptr<TableSession>> CreateSession(const base::Context& ctx);

  // Like QueryClient::Do, over table-service sessions. A session whose operation succeeded is
  // kept for the next operations (a few at most), so that a run of operations does not pay for
  // creating and deleting a session each time.
  base::Error Do(const base::Context& ctx, const TableOperation& op,
                 const RetryOptions& options = {});

  // Deletes the kept sessions; the first failure, if any. The driver calls it when it closes.
  base::Error CloseIdle(const base::Context& ctx);

 private:
  std::shared_ptr<detail::DriverCore> core_;
  base::Mutex mu_;
  std::vector<std::unique_ptr<TableSession>> idle_ GUARDED_BY(mu_);
};

}  // namespace ydb
