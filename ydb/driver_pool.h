// Drivers kept open between requests: a request whose connection inputs are the same as an earlier
// one's skips the connection's set-up (TCP, TLS, a login or a token exchange) and finds the
// sessions of its SQL handle warm.
//
// A connection (a driver and, for SQL work, the handle made from it) is lent to one request at a
// time and found by a key the caller derives from every input that made it (`PoolKey`, a keyed
// hash: no credential is kept as a key or can be read back from one). Given back, it waits idle
// for the next request with its key. The pool closes an idle connection after `idle_timeout`, one
// older than `max_age` once it is idle, the least recently used one when more than `max_idle`
// wait, and at once one that came back broken (`Driver::Broken`: a transport failure, refused
// credentials). An `idle_timeout` of 0 turns pooling off: every connection is opened for its
// request and closed when given back. Thread-safe; one thread of the pool's own closes what
// expires, and the destructor closes every idle connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "ydb/driver.h"
#include "ydb/sql.h"

namespace ydb {

class PoolKey {
 public:
  // The keyed digest (HMAC-SHA-256 under a key drawn when the process starts) of `inputs` in
  // order; each is length-prefixed, so no two lists of inputs give the same text.
  static PoolKey Of(std::initializer_list<std::string_view> inputs);

  friend bool operator==(const PoolKey&, const PoolKey&) = default;
  friend auto operator<=>(const PoolKey&, const PoolKey&) = default;

 private:
  std::array<unsigned char, 32> digest_{};
};

class DriverPool {
 public:
  struct Settings {
    size_t max_idle = 64;
    std::chrono::seconds idle_timeout{60};  // 0: no pooling
    std::chrono::seconds max_age{600};
  };

  // Why a connection was closed by the pool.
  enum class Eviction { kSize, kIdle, kAge, kBroken, kStop };
  static constexpr size_t kEvictionKinds = 5;
  struct Stats {
    size_t idle = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
    std::array<uint64_t, kEvictionKinds> evictions{};
  };

  // What the pool keeps: a driver and, for SQL work, the handle made from it (null for loads).
  struct Connection {
    std::shared_ptr<Driver> driver;
    std::unique_ptr<Db> db;
  };
  using Opener = std::function<base::Result<Connection>()>;

  struct State;

  // A connection lent to one request. Released (or destroyed), it goes back to the pool, or is
  // closed when it broke, when pooling is off or when the pool is gone. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    Driver& driver() const { return *connection_.driver; }
    const std::shared_ptr<Driver>& shared_driver() const { return connection_.driver; }
    Db* db() const { return connection_.db.get(); }
    // Whether the connection was kept from an earlier request.
    bool reused() const { return reused_; }
    // The connection is not to be lent again (its server refused it): Release closes it.
    void Discard() { discard_ = true; }

    // Gives the connection back; when it is closed instead, the failure of closing its SQL
    // handle, if any. A second call does nothing.
    base::Error Release();

   private:
    friend class DriverPool;
    Lease(std::shared_ptr<State> state, const PoolKey& key, Connection connection,
          std::chrono::steady_clock::time_point opened, bool reused);

    std::shared_ptr<State> state_;
    PoolKey key_;
    Connection connection_;
    std::chrono::steady_clock::time_point opened_;
    bool reused_ = false;
    bool discard_ = false;
  };

  explicit DriverPool(Settings settings);
  // Closes every idle connection (lent ones are closed when they are given back).
  ~DriverPool();
  DriverPool(const DriverPool&) = delete;
  DriverPool& operator=(const DriverPool&) = delete;

  // An idle connection of `key` (the most recently given back), or a new one from `open`.
  base::Result<Lease> Acquire(const PoolKey& key, const Opener& open);
  // Closes every idle connection of `key`: its server refused one of them (it restarted, or the
  // credentials changed), and the others were made the same way.
  void Forget(const PoolKey& key);

  Stats stats() const;

 private:
  std::shared_ptr<State> state_;
  std::thread closer_;  // closes what expires; joined by the destructor
};

// Closes a connection: its SQL handle, then its driver; the failure of the handle's close, or of
// the driver's when there is no handle.
base::Error CloseConnection(DriverPool::Connection& connection);

}  // namespace ydb
