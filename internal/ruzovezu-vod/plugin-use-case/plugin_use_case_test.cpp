#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "zeduve/tools/remote/storage-client/testing/storage_client_mock.h"
#include "zeduve/tools/version.h"

namespace internal::ruzovezu_vod::plugin_use_case {
namespace {

using zeduve::tools::remote::storage_client::testing::StorageClientMock;

// A use case over a storage client that these tests never reach; the client outlives it.
std::unique_ptr<UseCase> newUseCase() {
  static StorageClientMock unused_storage;
  return NewUseCase(&unused_storage, {});
}

TEST(DescriptorTest, ExactJsonWithNullForUnfilledLists) {
  zeduve::tools::SetVersion("2.10.2");
  std::ifstream file(std::string(RV_SOURCE_DIR) + "/descriptor_test.json");
  std::stringstream expected;
  expected << file.rdbuf();
  std::string text = expected.str();
  text.erase(text.find_last_not_of('\n') + 1);
  EXPECT_EQ(zeduve::tools::types::json::Marshal(newUseCase()->Info(base::Context::Background())),
            text);
}

TEST(DescriptorTest, EachCallBuildsAFreshRecord) {
  auto use_case = newUseCase();
  auto first = use_case->Info(base::Context::Background());
  first.ConnectFields->clear();
  EXPECT_EQ(use_case->Info(base::Context::Background()).ConnectFields->size(), 3u);
  // The data-set and export capabilities are not offered, so their routes answer 501.
  EXPECT_EQ(puc::As<puc::ApiInterfaceList>(*use_case), nullptr);
  EXPECT_EQ(puc::As<puc::ExporterInterface>(*use_case), nullptr);
  EXPECT_NE(puc::As<puc::TabularSourceInterface>(*use_case), nullptr);
  ASSERT_NE(puc::As<puc::DatabaseInterface>(*use_case), nullptr);
  EXPECT_EQ(use_case->AggregateFuncsImplemented(),
            (std::vector<std::string>{"SUM", "MIN", "MAX", "AVG", "FIRST", "LAST", "COUNT",
                                      "COUNT_DISTINCT", "MEDIAN"}));
}

// A connection service whose long-read driver fails in a way no error value describes.
class FaultyService final : public plugin_service::Interface {
 public:
  base::Error CloseConnect(plugin_service::Connection&) override { return {}; }
  base::Result<plugin_service::Connection> Connect(const base::Context&,
                                                   const plugin_service::Fields&) override {
    return base::Fail(base::Error::New("no connections here"));
  }
  base::Result<ydb::DriverPool::Lease> YDBConnect(const base::Context&,
                                                  const plugin_service::Fields&) override {
    throw std::out_of_range("vector::_M_range_check");
  }
  std::string GetDSN(const plugin_service::Fields&) override { return {}; }
  zeduve::tools::types::ColumnType DetectBaseType(std::string_view) const override { return {}; }
  bool ExcludeType(std::string_view) const override { return false; }
  std::string PrepareSql(const plugin_service::Fields&) const override { return {}; }
  std::string Subquery(std::string_view) const override { return {}; }
};

// The one error a load ends with, when it sends nothing else first.
std::string loadError(UseCase& use_case, int64_t limit) {
  const auto ctx = base::Context::Background();
  plugin_client::LoadDataRequest request;
  request.Limit = limit;
  auto queues = use_case.LoadData(ctx, request);
  auto item = queues->Receive(ctx);
  if (!item || !std::holds_alternative<base::Error>(*item)) return "no error";
  return std::get<base::Error>(*item).Text();
}

TEST(LoadDataTest, ANegativeLimitOrAFaultEndsTheLoadWithOneError) {
  UseCase faulty(std::make_unique<FaultyService>(), nullptr);
  EXPECT_EQ(loadError(faulty, -1),
            "module_use_case useCase read failed: limit -1 is negative: ask for 0 (all rows in "
            "one chunk) or more rows per chunk");
  // The fault ends the load, not the process.
  EXPECT_EQ(loadError(faulty, 10), "panic: vector::_M_range_check");
}

// Each load's producer ends once its error is taken; later loads join it, so a long-lived use case
// does not pile up finished threads.
TEST(LoadDataTest, FinishedProducersAreReaped) {
  auto use_case = newUseCase();
  const auto ctx = base::Context::Background();
  auto drained_load = [&] {
    auto queues = use_case->LoadData(ctx, {});
    auto item = queues->Receive(ctx);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<base::Error>(*item));
    EXPECT_TRUE(std::get<base::Error>(*item));
  };
  for (int i = 0; i < 30; ++i) drained_load();
  // A producer sets its flag just after its error is taken: allow it a moment, bounded.
  for (int attempt = 0; attempt < 500 && use_case->ProducerCount() > 2; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    drained_load();
  }
  EXPECT_LE(use_case->ProducerCount(), 2u);
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_use_case
