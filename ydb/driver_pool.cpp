/*
 * Keeps open YDB connections for reuse, keyed by a digest of the inputs they were opened with.
 * Acquire lends one as a Lease, taken from the idle list or made by the caller's opener; releasing
 * the lease goes through State::GiveBack, which keeps the connection, closes it at once or queues
 * it for the closer thread. One mutex guards the idle list, the queue and the counters, and
 * connections are opened and closed outside it because both may wait on the network. Pool, leases
 * and closer share the state, so a lease may outlive the pool; its connection is then closed on
 * release.
 */
#include "ydb/driver_pool.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <list>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "ydb/detail.h"

namespace ydb {

namespace {

using Clock = std::chrono::steady_clock;

// Drawn once per process: keys of one process cannot be matched with those of another, and a key
// says nothing of the inputs without it.
const std::array<unsigned char, 32>& processKey() {
  static const std::array<unsigned char, 32> key = [] {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      // Throwing leaves the static uninitialized, so the next call tries again instead of using a
      // key of zeros.
      throw std::runtime_error("ydb: no random bytes for the driver pool's key");
    }
    return bytes;
  }();
  return key;
}

}  // namespace

// Each input is preceded by its length, so that different splits of the same text give different
// keys: {"ab", "c"} becomes "2:ab1:c" and {"a", "bc"} becomes "1:a2:bc". The order of the inputs
// matters too.
PoolKey PoolKey::Of(std::initializer_list<std::string_view> inputs) {
  std::string text;
  for (std::string_view input : inputs) {
    text += std::to_string(input.size());
    text += ':';
    text += input;
  }
  PoolKey key;
  unsigned int length = 0;
  const auto& secret = processKey();
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), key.digest_.data(),
       &length);
  // The inputs hold credentials: the text does not outlive the digest.
  OPENSSL_cleanse(text.data(), text.size());
  return key;
}

// Closes the SQL handle before the driver. With a handle, its error is the one returned and the
// driver's is dropped; without one, the driver's is returned. Both pointers end up null.
base::Error CloseConnection(DriverPool::Connection& connection) {
  base::Error err = connection.db ? connection.db->Close() : base::Error();
  const bool has_db = connection.db != nullptr;
  connection.db.reset();
  if (connection.driver) {
    base::Error closed = connection.driver->Close(base::Context::Background());
    if (!has_db) err = closed;
    connection.driver.reset();
  }
  return err;
}

struct DriverPool::State {
  struct Idle {
    PoolKey key;
    Connection connection;
    Clock::time_point opened;
    Clock::time_point since;  // given back
  };

  explicit State(Settings s) : settings(s) {}

  // An idle timeout of zero or less turns pooling off: no closer runs, and GiveBack closes every
  // connection itself.
  bool pooling() const { return settings.idle_timeout.count() > 0; }

  base::Error GiveBack(const PoolKey& key, Connection connection, Clock::time_point opened,
                       bool discard) {
    const auto now = Clock::now();
    base::MutexLock lock(mu);
    // Closed at once, for the caller to learn how closing went.
    if (stopping || !pooling() || discard) {
      if (discard && pooling()) ++stats.evictions[static_cast<size_t>(Eviction::kBroken)];
      lock.Unlock();
      return CloseConnection(connection);
    }
    // Closing may wait on the server: the closer does it, not the request.
    if (connection.driver->Broken()) {
      retire(std::move(connection), Eviction::kBroken);
    } else if (now - opened >= settings.max_age) {
      retire(std::move(connection), Eviction::kAge);
    } else {
      idle.push_front({key, std::move(connection), opened, now});
      // The back holds the connection given back longest ago. With max_idle 2, a third entry
      // pushes that one out; with max_idle 0, the entry just added goes.
      while (idle.size() > settings.max_idle) {
        retire(std::move(idle.back().connection), Eviction::kSize);
        idle.pop_back();
      }
    }
    // Needed for a newly idle connection too: the closer may be asleep with no deadline, or with
    // one later than this entry's.
    wake.NotifyOne();
    return {};
  }

  void retire(Connection connection, Eviction why) REQUIRES(mu) {
    ++stats.evictions[static_cast<size_t>(why)];
    to_close.push_back(std::move(connection));
  }

  // The closer: closes what was retired and what expired, until the pool stops (the pool's
  // destructor closes what is left then).
  void CloseExpired() {
    base::MutexLock lock(mu);
    for (;;) {
      if (stopping) return;
      if (!to_close.empty()) {
        std::vector<Connection> closing;
        // The batch is taken out under the lock and closed without it, so Acquire and GiveBack
        // don't wait for a server. Afterwards the loop starts over, since the pool may have
        // stopped or more may have been retired meanwhile.
        closing.swap(to_close);
        lock.Unlock();
        for (auto& connection : closing) (void)CloseConnection(connection);
        lock.Lock();
        continue;
      }
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      for (auto it = idle.begin(); it != idle.end();) {
        const auto idle_until = it->since + settings.idle_timeout;
        const auto age_until = it->opened + settings.max_age;
        // Whichever limit comes first applies. With a 60 s idle timeout and a 600 s maximum age, a
        // connection opened at 0 and given back at 570 goes at 600, counted as kAge; if both
        // limits have passed, it counts as kIdle.
        if (now >= idle_until || now >= age_until) {
          retire(std::move(it->connection), now >= idle_until ? Eviction::kIdle : Eviction::kAge);
          it = idle.erase(it);
          continue;
        }
        next = std::min({next, idle_until, age_until});
        ++it;
      }
      // Entries retired by the scan above are closed on the next pass before any sleep. With
      // nothing idle, `next` stays at its maximum and only a notification wakes the closer.
      if (to_close.empty()) wake.WaitUntil(mu, next);
    }
  }

  const Settings settings;
  mutable base::Mutex mu;
  base::CondVar wake;                               // something to close, or the pool stops
  std::list<Idle> idle GUARDED_BY(mu);              // the most recently given back first
  std::vector<Connection> to_close GUARDED_BY(mu);  // retired, for the closer
  Stats stats GUARDED_BY(mu);                       // `idle` is counted when asked
  bool stopping GUARDED_BY(mu) = false;
};

DriverPool::Lease::Lease(std::shared_ptr<State> state, const PoolKey& key, Connection connection,
                         Clock::time_point opened, bool reused)
    : state_(std::move(state)),
      key_(key),
      connection_(std::move(connection)),
      opened_(opened),
      reused_(reused) {}

DriverPool::Lease::Lease(Lease&& other) noexcept
    : state_(std::move(other.state_)),
      key_(other.key_),
      connection_(std::move(other.connection_)),
      opened_(other.opened_),
      reused_(other.reused_),
      discard_(other.discard_) {}

DriverPool::Lease& DriverPool::Lease::operator=(Lease&& other) noexcept {
  // The connection held so far is released first; overwriting it would bypass both the pool and
  // CloseConnection.
  if (this != &other) {
    (void)Release();
    state_ = std::move(other.state_);
    key_ = other.key_;
    connection_ = std::move(other.connection_);
    opened_ = other.opened_;
    reused_ = other.reused_;
    discard_ = other.discard_;
  }
  return *this;
}

DriverPool::Lease::~Lease() { (void)Release(); }

base::Error DriverPool::Lease::Release() {
  // A lease moved from or already released holds no driver, so a second Release, or the destructor
  // after an explicit one, does nothing.
  if (!connection_.driver) return {};
  if (!state_) return CloseConnection(connection_);
  auto state = std::move(state_);
  return state->GiveBack(key_, std::move(connection_), opened_, discard_);
}

DriverPool::DriverPool(Settings settings) : state_(std::make_shared<State>(settings)) {
  // The thread holds its own reference to the state.
  if (state_->pooling()) closer_ = std::thread([state = state_] { state->CloseExpired(); });
}

DriverPool::~DriverPool() {
  std::vector<Connection> idle;
  {
    base::MutexLock lock(state_->mu);
    state_->stopping = true;
    for (auto& entry : state_->idle) state_->retire(std::move(entry.connection), Eviction::kStop);
    state_->idle.clear();
    state_->wake.NotifyOne();
  }
  // `stopping` must be set before this join, or the closer would never return. It may first finish
  // the batch it is closing; after the join nothing else takes from `to_close`.
  if (closer_.joinable()) closer_.join();
  // What the closer left: closed side by side, so that a server that does not answer costs the
  // service's stop one cleanup timeout, not one per connection.
  {
    base::MutexLock lock(state_->mu);
    idle.swap(state_->to_close);
  }
  // Declared after `idle`, so the threads are joined before the connections they refer to are
  // destroyed.
  std::vector<std::jthread> closing;
  for (auto& connection : idle) {
    closing.emplace_back([&connection] { (void)CloseConnection(connection); });
  }
}

base::Result<DriverPool::Lease> DriverPool::Acquire(const PoolKey& key, const Opener& open) {
  {
    base::MutexLock lock(state_->mu);
    for (auto it = state_->idle.begin(); it != state_->idle.end(); ++it) {
      if (it->key != key) continue;
      ++state_->stats.hits;
      // The original opening time goes along, so reuse doesn't extend a connection's age.
      Lease lease(state_, key, std::move(it->connection), it->opened, /*reused=*/true);
      state_->idle.erase(it);
      return lease;
    }
    ++state_->stats.misses;
  }
  // Taken before opening, so the age includes the time that opening takes. The lock is already
  // released here: concurrent misses on one key each open their own connection.
  const auto opened = Clock::now();
  auto connection = open();
  if (!connection) return base::Fail(connection.error());
  return Lease(state_, key, std::move(*connection), opened, /*reused=*/false);
}

// Affects only idle connections; one on lease at this moment is still judged by GiveBack when it
// returns.
void DriverPool::Forget(const PoolKey& key) {
  base::MutexLock lock(state_->mu);
  for (auto it = state_->idle.begin(); it != state_->idle.end();) {
    if (it->key != key) {
      ++it;
      continue;
    }
    state_->retire(std::move(it->connection), Eviction::kBroken);
    it = state_->idle.erase(it);
  }
  state_->wake.NotifyOne();
}

DriverPool::Stats DriverPool::stats() const {
  base::MutexLock lock(state_->mu);
  Stats out = state_->stats;
  out.idle = state_->idle.size();
  return out;
}

}  // namespace ydb
