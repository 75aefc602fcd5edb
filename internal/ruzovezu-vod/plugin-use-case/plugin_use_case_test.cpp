#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <variant>

#include "zeduve/tools/version.h"

namespace internal::ruzovezu_vod::plugin_use_case {
namespace {

TEST(DescriptorTest, ExactJsonWithNullForUnfilledLists) {
  zeduve::tools::SetVersion("2.10.2");
  std::ifstream file(std::string(RV_SOURCE_DIR) + "/descriptor_test.json");
  std::stringstream expected;
  expected << file.rdbuf();
  std::string text = expected.str();
  text.erase(text.find_last_not_of('\n') + 1);
  EXPECT_EQ(zeduve::tools::types::json::Marshal(NewUseCase(nullptr, {})->Info(base::Context::Background())),
            text);
}

TEST(DescriptorTest, EachCallBuildsAFreshRecord) {
  auto use_case = NewUseCase(nullptr, {});
  auto first = use_case->Info(base::Context::Background());
  first.ConnectFields->clear();
  EXPECT_EQ(use_case->Info(base::Context::Background()).ConnectFields->size(), 3u);
  // The data-set and export capabilities are not offered, so their routes answer 501.
  EXPECT_EQ(puc::As<puc::ApiInterfaceList>(*use_case), nullptr);
  EXPECT_EQ(puc::As<puc::ExporterInterface>(*use_case), nullptr);
}

// Each load's producer ends once its error is taken; later loads join it, so a long-lived use case
// does not pile up finished threads.
TEST(LoadDataTest, FinishedProducersAreReaped) {
  auto use_case = NewUseCase(nullptr, {});
  const auto ctx = base::Context::Background();
  auto drainedLoad = [&] {
    auto queues = use_case->LoadData(ctx, {});
    auto item = queues->Receive(ctx);
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(std::holds_alternative<base::Error>(*item));
    EXPECT_TRUE(std::get<base::Error>(*item));
  };
  for (int i = 0; i < 30; ++i) drainedLoad();
  // A producer sets its flag just after its error is taken: allow it a moment, bounded.
  for (int attempt = 0; attempt < 500 && use_case->ProducerCount() > 2; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    drainedLoad();
  }
  EXPECT_LE(use_case->ProducerCount(), 2u);
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_use_case
