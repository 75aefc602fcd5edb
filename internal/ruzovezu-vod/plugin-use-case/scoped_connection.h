// An open connection released when the operation that opened it returns, on every path: the SQL
// handle through the connection service's CloseConnect, then its driver.
#pragma once

#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "internal/ruzovezu-vod/plugin-service/plugin_service.h"

namespace internal::ruzovezu_vod::plugin_use_case {

class ScopedConnection {
 public:
  // Receives the failure of closing the SQL handle; the driver's own close is not reported.
  using CloseFailed = std::function<void(const base::Error&)>;

  ScopedConnection(plugin_service::Interface& service, plugin_service::Connection connection,
                   base::Context ctx, CloseFailed close_failed = {})
      : service_(service),
        connection_(std::move(connection)),
        ctx_(std::move(ctx)),
        close_failed_(std::move(close_failed)) {}
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() {
    if (base::Error err = Release(); err && close_failed_) close_failed_(err);
  }

  ydb::Db& db() { return *connection_.db; }
  ydb::Driver& driver() { return *connection_.driver; }

  // Closes the handle and the driver now; returns the handle's close failure. Later calls do
  // nothing.
  base::Error Release() {
    if (!connection_.driver) return {};
    base::Error err = service_.CloseConnect(connection_.db.get());
    connection_.db.reset();
    (void)connection_.driver->Close(ctx_);
    connection_.driver.reset();
    return err;
  }

 private:
  plugin_service::Interface& service_;
  plugin_service::Connection connection_;
  base::Context ctx_;
  CloseFailed close_failed_;
};

}  // namespace internal::ruzovezu_vod::plugin_use_case
