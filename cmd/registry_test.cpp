/*
 * Checks the version lookup against the compiled-in registry and against small inline documents.
 */
#include "cmd/registry.h"

#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace cmd {
namespace {

using base::testing::ErrorText;
using base::testing::IsOk;

TEST(RegistryTest, CompiledRegistryNamesThisBuildsVersion) {
  // The expected version is pinned here, so a release that changes this connector's registry row
  // has to change this test too.
  auto version = ConnectorVersion(ConnectorsJson(), "database_ydb");
  ASSERT_THAT(version, IsOk());
  EXPECT_EQ(*version, "2.10.2");
}

TEST(RegistryTest, MissingRowAndBrokenDocumentFail) {
  auto missing = ConnectorVersion(R"({"other":{"version":"1"}})", "database_ydb");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing,
              ErrorText("cannot find key for plugin database_ydb in CONNECTORS.json file"));
  EXPECT_FALSE(ConnectorVersion("{not json", "database_ydb"));
}

}  // namespace
}  // namespace cmd
