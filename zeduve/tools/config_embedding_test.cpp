/*
 * Checks configuration loading and rendering from three sides: single JSON or text values
 * converted to typed ones, a described record filled by Init, and the same record written back by
 * Marshal as JSON, environment lines or YAML. The sample record holds its own loader beside the
 * fields that loader fills, and one shared description ties each key to a member. Init has to run
 * before Marshal can render a record, and a separate test pins what Marshal returns without it.
 * Log output goes to a capturing logger so that its wording can be compared as well.
 */
#include "zeduve/tools/config_embedding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/matchers.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace zeduve::tools {
namespace {

using base::testing::IsOk;

// The defaults are distinctive values, so a rendered -3 shows that loading left an unset field
// alone.
struct Inner {
  int32_t count = -3;
  std::string token = "t0p";
};

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct Sample {
  // The description does not list this member, yet the rendered JSON and YAML show it as an empty
  // "ConfigEmbedding" map.
  ConfigEmbedding loader;
  uint64_t Id = 7;
  bool flag = true;
  std::string Name = "plain";
  Inner in;
};
// NOLINTEND(readability-identifier-naming)

const ConfigDescription<Sample>& sampleDescription() {
  // Built once, on the first call, and kept until the process ends, so the tests share one object
  // by reference.
  static const ConfigDescription<Sample> d = [] {
    ConfigDescription<Sample> description;
    // The key text decides the output name, not the member's spelling: `flag` renders as "Flag"
    // and `Name` as "name". A dotted key with two member pointers reaches into the nested struct.
    // Secret() follows inner.token and applies to that member alone: its value renders as
    // asterisks while inner.count stays readable.
    description.Member("Id", &Sample::Id)
        .Member("Flag", &Sample::flag)
        .Member("name", &Sample::Name)
        .Member("inner.count", &Sample::in, &Inner::count)
        .Member("inner.token", &Sample::in, &Inner::token)
        .Secret();
    return description;
  }();
  return d;
}

TEST(ConfigEmbeddingTest, ConversionsOfTextAndJsonValues) {
  namespace json = boost::json;
  struct Case {
    json::value in;
    std::string want;  // "!" + error text start for failures
  };
  // The rows cover both sides of each rule: 7000.0 passes because it is a whole number while 1.5
  // fails, "0x10" is read as hexadecimal and gives 16, and 4294967296 is 2^32, one more than
  // uint32_t can hold.
  const Case to_uint32[] = {{json::value(7000), "7000"},
                            {json::value("7000"), "7000"},
                            {json::value(""), "0"},
                            {json::value("0x10"), "16"},
                            {json::value(7000.0), "7000"},
                            {json::value("abc"), "!\"abc\" is not"},
                            {json::value(-1), "!-1 is neg"},
                            {json::value(4294967296), "!4294967296 is out"},
                            {json::value(1.5), "!1.5 is not"},
                            {json::object(), "!expected a number"}};
  for (const Case& c : to_uint32) {
    auto got = ConfigValue<uint32_t>::FromSetting(c.in);
    // Folds success and failure into one string so that a single table can hold both; no converted
    // number starts with "!", so the two cannot be confused.
    const std::string text = got ? std::to_string(*got) : fmt::format("!{}", got.error());
    // Only the start is compared, which leaves the tail of an error text free to change.
    EXPECT_TRUE(text.starts_with(c.want)) << json::serialize(c.in) << " gave " << text;
  }
  // The limits are not symmetric: -9223372036854775808 is the lowest int64_t and must pass, while
  // the same digits without the sign are one above the highest and must fail.
  const Case to_int64[] = {{json::value("-12"), "-12"},
                           {json::value("+12"), "12"},
                           {json::value("-9223372036854775808"), "-9223372036854775808"},
                           {json::value("9223372036854775808"), "!9223372036854775808 is out"}};
  for (const Case& c : to_int64) {
    auto got = ConfigValue<int64_t>::FromSetting(c.in);
    const std::string text = got ? std::to_string(*got) : fmt::format("!{}", got.error());
    EXPECT_TRUE(text.starts_with(c.want)) << json::serialize(c.in) << " gave " << text;
  }
  // std::to_string turns a bool into an integer first, so true is expected as "1" and false as
  // "0".
  const Case to_bool[] = {
      {json::value("true"), "1"}, {json::value("T"), "1"},
      {json::value("0"), "0"},    {json::value(""), "0"},
      {json::value(1), "1"},      {json::value("yes"), "!\"yes\" is not a boolean"}};
  for (const Case& c : to_bool) {
    auto got = ConfigValue<bool>::FromSetting(c.in);
    const std::string text = got ? std::to_string(*got) : fmt::format("!{}", got.error());
    EXPECT_TRUE(text.starts_with(c.want)) << json::serialize(c.in) << " gave " << text;
  }
  // The nullptr row makes a JSON null, which has to convert to text instead of being refused.
  const Case to_text[] = {{json::value(12), "12"}, {json::value(true), "true"}, {nullptr, ""}};
  for (const Case& c : to_text) {
    EXPECT_EQ(*ConfigValue<std::string>::FromSetting(c.in), c.want);
  }
}

TEST(ConfigEmbeddingTest, MarshalBeforeInitSaysSo) {
  ConfigEmbedding loader;
  // Marshal hands back plain text, so the failure arrives as the returned string itself.
  EXPECT_EQ(loader.Marshal("json"), "error while decode config struct");
}

TEST(ConfigEmbeddingTest, RendersAnyDescribedRecord) {
  Sample sample;
  testing::CapturingLogger logger;
  // The loader fills the very record that contains it. Init still succeeds when no configuration
  // file is given: that condition is only logged, as the first record below shows.
  ASSERT_TRUE(sample.loader.Init("", sample, sampleDescription(), "my_app", logger).ok());
  const auto records = logger.Records();
  // Stops the test here on a wrong count, before the records are indexed.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message,
            "tools ConfigEmbedding Init MergeInConfig failed: no configuration file given");
  EXPECT_EQ(records[1].message, "Using config file: ");

  // Keys come out in byte order, uppercase before lowercase, and not in the order of the
  // description, where Id precedes Flag.
  EXPECT_EQ(sample.loader.Marshal("json"),
            "{\n"
            "    \"ConfigEmbedding\": {},\n"
            "    \"Flag\": true,\n"
            "    \"Id\": 7,\n"
            "    \"inner\": {\n"
            "        \"count\": -3,\n"
            "        \"token\": \"******\"\n"
            "    },\n"
            "    \"name\": \"plain\"\n"
            "}");
  // Variable names are the prefix and the key in upper case with dots turned into underscores, so
  // "inner.count" becomes MY_APP_INNER_COUNT. Nested members follow the top-level ones here.
  EXPECT_EQ(sample.loader.Marshal("env"),
            "MY_APP_FLAG=true\nMY_APP_ID=7\nMY_APP_NAME=plain\nMY_APP_INNER_COUNT=-3\n"
            "MY_APP_INNER_TOKEN=******\n");
  // Parsing the YAML instead of comparing its text leaves the layout open, but still requires the
  // masked token to be quoted, since a leading asterisk would otherwise mark an alias.
  const YAML::Node yaml = YAML::Load(sample.loader.Marshal("yaml"));
  EXPECT_EQ(yaml["inner"]["token"].as<std::string>(), "******");
  EXPECT_EQ(yaml["inner"]["count"].as<int>(), -3);
  // Tells an empty map from a null node.
  EXPECT_TRUE(yaml["ConfigEmbedding"].IsMap());
  EXPECT_EQ(yaml["ConfigEmbedding"].size(), 0u);
}

TEST(ConfigEmbeddingTest, WithoutPrefixVariablesAreTheKeysAlone) {
  Sample sample;
  testing::CapturingLogger logger;
  ::setenv("INNER_COUNT", "42", 1);
  // The result is kept and checked only after the variable is removed, because a failing ASSERT
  // leaves the function at once and would leak INNER_COUNT into later tests.
  const base::Error err = sample.loader.Init("", sample, sampleDescription(), "", logger);
  ::unsetenv("INNER_COUNT");
  ASSERT_THAT(err, IsOk());
  // The environment value replaces the default of -3.
  EXPECT_EQ(sample.in.count, 42);
  // The leading newline ties the match to the start of a line, so a name with something before
  // INNER_COUNT would not be found.
  EXPECT_NE(sample.loader.Marshal("env").find("\nINNER_COUNT=42\n"), std::string::npos);
}

}  // namespace
}  // namespace zeduve::tools
