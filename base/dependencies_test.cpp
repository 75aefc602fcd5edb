/*
 * Checks that the call returns when everything is present and otherwise aborts with the exact
 * message.
 */
#include "base/dependencies.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(DependenciesDeathTest, NamesTheFirstAbsentOneAndAborts) {
  RequireDependencies("wiring", {{"service", true}, {"rest service", true}});
  EXPECT_DEATH(
      RequireDependencies("metrics NewHandler", {{"service", true}, {"rest service", false}}),
      "^metrics NewHandler: rest service is nil!\n$");
  // Both are absent, yet the anchored pattern accepts only the first one's line.
  EXPECT_DEATH(
      RequireDependencies("plugin_api NewHandler", {{"rest service", false}, {"use case", false}}),
      "^plugin_api NewHandler: rest service is nil!\n$");
}

}  // namespace
}  // namespace base
