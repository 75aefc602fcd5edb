#include "internal/ruzovezu-vod/plugin-use-case/plugin_use_case.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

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
  EXPECT_EQ(zeduve::tools::types::json::Marshal(NewUseCase()->Info(base::Context::Background())),
            text);
}

TEST(DescriptorTest, EachCallBuildsAFreshRecord) {
  auto use_case = NewUseCase();
  auto first = use_case->Info(base::Context::Background());
  first.ConnectFields->clear();
  EXPECT_EQ(use_case->Info(base::Context::Background()).ConnectFields->size(), 3u);
  // The data-set and export capabilities are not offered, so their routes answer 501.
  EXPECT_EQ(puc::As<puc::ApiInterfaceList>(*use_case), nullptr);
  EXPECT_EQ(puc::As<puc::ExporterInterface>(*use_case), nullptr);
}

}  // namespace
}  // namespace internal::ruzovezu_vod::plugin_use_case
