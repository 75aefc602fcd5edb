// The driver pool against ydb-lite: which requests share a driver, when the pool closes what it
// keeps, and that nothing it opened outlives it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/testing/matchers.h"
#include "tests/testing/eventually.h"
#include "ydb/driver_pool.h"
#include "ydb/testing/lite_fixture.h"

namespace ydb {
namespace {

using namespace std::chrono_literals;
using testing::LiteTest;
using testing::testContext;
using Eviction = DriverPool::Eviction;
using base::testing::IsOk;

uint64_t evictions(const DriverPool& pool, Eviction why) {
  return pool.stats().evictions[static_cast<size_t>(why)];
}

class DriverPoolTest : public LiteTest {
 protected:
  // Opens a driver to the suite's ydb-lite as `password` says, with its SQL handle.
  static DriverPool::Opener opener(const std::string& password = "secret") {
    return [password]() -> base::Result<DriverPool::Connection> {
      auto driver = Driver::Open(testContext(), lite_->address(),
                                 {WithRetriesDisabled(), WithStaticCredentials("root", password)});
      if (!driver) return base::Fail(driver.error());
      auto connector = Connector::New(*driver);
      if (!connector) return base::Fail(connector.error());
      return DriverPool::Connection{*driver, Db::Open(**connector)};
    };
  }
};

TEST_F(DriverPoolTest, OnlyIdenticalKeysShareADriverAndItsSessions) {
  DriverPool pool({});
  const PoolKey key = PoolKey::Of({"sql", "grpc://a", "root", "secret"});
  // Keys differ whenever one input does, also when the inputs' texts would run together.
  EXPECT_EQ(key, PoolKey::Of({"sql", "grpc://a", "root", "secret"}));
  EXPECT_NE(key, PoolKey::Of({"sql", "grpc://a", "root", "other"}));
  EXPECT_NE(key, PoolKey::Of({"sql", "grpc://a", "roots", "ecret"}));
  EXPECT_NE(key, PoolKey::Of({"load", "grpc://a", "root", "secret"}));

  Driver* first = nullptr;
  {
    auto lease = pool.Acquire(key, opener());
    ASSERT_THAT(lease, IsOk());
    EXPECT_FALSE(lease->reused());
    ASSERT_FALSE(lease->db()->Ping(testContext()));
    first = &lease->driver();
  }
  auto again = pool.Acquire(key, opener());
  ASSERT_THAT(again, IsOk());
  EXPECT_TRUE(again->reused());
  EXPECT_EQ(&again->driver(), first);
  // While it is lent, a request with the same inputs gets a driver of its own.
  auto concurrent = pool.Acquire(key, opener());
  ASSERT_TRUE(concurrent);
  EXPECT_FALSE(concurrent->reused());
  auto other = pool.Acquire(PoolKey::Of({"sql", "grpc://a", "root", "other"}), opener());
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->reused());
  EXPECT_EQ(pool.stats().hits, 1u);
  EXPECT_EQ(pool.stats().misses, 3u);
}

TEST_F(DriverPoolTest, TheLeastRecentlyUsedGoesWhenTooManyWait) {
  DriverPool pool({.max_idle = 2});
  std::vector<DriverPool::Lease> leases;
  for (const char* name : {"a", "b", "c"}) {
    auto lease = pool.Acquire(PoolKey::Of({name}), opener());
    ASSERT_TRUE(lease);
    leases.push_back(std::move(*lease));
  }
  for (auto& lease : leases) EXPECT_FALSE(lease.Release());
  EXPECT_EQ(pool.stats().idle, 2u);
  EXPECT_EQ(evictions(pool, Eviction::kSize), 1u);
  EXPECT_TRUE(pool.Acquire(PoolKey::Of({"c"}), opener())->reused());
  EXPECT_FALSE(pool.Acquire(PoolKey::Of({"a"}), opener())->reused()) << "the oldest went";
}

TEST_F(DriverPoolTest, IdleAndOldDriversAreClosed) {
  const int64_t before = OpenConnections();
  DriverPool pool({.idle_timeout = 1s, .max_age = 2s});
  ASSERT_TRUE(pool.Acquire(PoolKey::Of({"idle"}), opener()));
  EXPECT_EQ(pool.stats().idle, 1u);
  EXPECT_TRUE(tests::testing::Eventually([&] { return pool.stats().idle == 0; }, 5s, 50ms));
  EXPECT_EQ(evictions(pool, Eviction::kIdle), 1u);

  // Used again and again, a driver is still retired once it is older than its maximum age.
  const PoolKey busy = PoolKey::Of({"busy"});
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Acquire(busy, opener()));
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_GE(evictions(pool, Eviction::kAge), 1u);
  EXPECT_TRUE(tests::testing::Eventually([&] { return OpenConnections() == before; }, 5s, 50ms));
}

TEST_F(DriverPoolTest, ABrokenDriverIsNeverLentAgain) {
  DriverPool pool({});
  const PoolKey key = PoolKey::Of({"wrong password"});
  {
    auto lease = pool.Acquire(key, opener("wrong"));
    ASSERT_TRUE(lease);
    EXPECT_TRUE(lease->db()->Ping(testContext())) << "the server refuses the password";
    EXPECT_TRUE(lease->driver().Broken());
  }
  EXPECT_EQ(evictions(pool, Eviction::kBroken), 1u);
  EXPECT_FALSE(pool.Acquire(key, opener("wrong"))->reused());

  // A driver given up on by its user (Discard) is closed at once too.
  {
    auto lease = pool.Acquire(PoolKey::Of({"discarded"}), opener());
    ASSERT_TRUE(lease);
    lease->Discard();
  }
  EXPECT_EQ(pool.stats().idle, 1u) << "only the wrong password's second driver is kept";
  EXPECT_EQ(evictions(pool, Eviction::kBroken), 2u);

  // One driver of a key refused: its idle twins go with it, the other keys' stay.
  const PoolKey twins = PoolKey::Of({"twins"});
  {
    auto a = pool.Acquire(twins, opener());
    auto b = pool.Acquire(twins, opener());
    ASSERT_TRUE(a && b);
  }
  EXPECT_EQ(pool.stats().idle, 3u);
  pool.Forget(twins);
  EXPECT_EQ(pool.stats().idle, 1u);
  EXPECT_EQ(evictions(pool, Eviction::kBroken), 4u);
  EXPECT_FALSE(pool.Acquire(twins, opener())->reused());
}

TEST_F(DriverPoolTest, WithoutAnIdleTimeEveryRequestOpensAndClosesItsOwn) {
  const int64_t before = OpenConnections();
  DriverPool pool({.idle_timeout = 0s});
  const PoolKey key = PoolKey::Of({"k"});
  for (int i = 0; i < 2; ++i) {
    auto lease = pool.Acquire(key, opener());
    ASSERT_TRUE(lease);
    EXPECT_FALSE(lease->reused());
    EXPECT_FALSE(lease->Release());
    EXPECT_EQ(OpenConnections(), before);
  }
  EXPECT_EQ(pool.stats().idle, 0u);
}

TEST_F(DriverPoolTest, ThePoolClosesWhatItKeepsAndWhatComesBackAfterIt) {
  const int64_t before = OpenConnections();
  std::optional<DriverPool::Lease> late;
  {
    DriverPool pool({});
    for (const char* name : {"a", "b", "c"})
      ASSERT_TRUE(pool.Acquire(PoolKey::Of({name}), opener()));
    auto lease = pool.Acquire(PoolKey::Of({"late"}), opener());
    ASSERT_TRUE(lease);
    late.emplace(std::move(*lease));
    EXPECT_EQ(OpenConnections(), before + 4);
  }
  EXPECT_EQ(OpenConnections(), before + 1) << "the idle drivers are closed with the pool";
  EXPECT_FALSE(late->Release());
  EXPECT_EQ(OpenConnections(), before);
}

}  // namespace
}  // namespace ydb
