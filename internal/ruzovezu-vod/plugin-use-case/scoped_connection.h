// An open connection given back when the operation that opened it returns, on every path: the
// SQL handle and its driver go back to the connection service's pool through CloseConnect (or
// are closed, when pooling is off or the connection broke).
#pragma once

#include <functional>
#include <utility>

#include "base/error.h"
#include "internal/ruzovezu-vod/plugin-service/plugin_service.h"

namespace internal::ruzovezu_vod::plugin_use_case {

class ScopedConnection {
 public:
  // Receives the failure of closing the SQL handle.
  using CloseFailed = std::function<void(const base::Error&)>;

  ScopedConnection(plugin_service::Interface& service, plugin_service::Connection connection,
                   CloseFailed close_failed = {})
      : service_(service),
        connection_(std::move(connection)),
        close_failed_(std::move(close_failed)) {}
  ScopedConnection(const ScopedConnection&) = delete;
  ScopedConnection& operator=(const ScopedConnection&) = delete;
  ~ScopedConnection() {
    if (base::Error err = Release(); err && close_failed_) close_failed_(err);
  }

  ydb::Db& db() { return connection_.db(); }
  ydb::Driver& driver() { return connection_.driver(); }

  // Gives the connection back now; returns the handle's close failure. Later calls do nothing.
  base::Error Release() { return service_.CloseConnect(connection_); }

 private:
  plugin_service::Interface& service_;
  plugin_service::Connection connection_;
  CloseFailed close_failed_;
};

}  // namespace internal::ruzovezu_vod::plugin_use_case
