/*
 * Exercises the loading order of the configuration (defaults, then file, then environment) and the
 * three dump formats. Except for the last test, which uses the process-wide record, each test
 * loads a local `Config` through the fixture. The fixture supplies a scratch folder for input
 * files, tracks the environment variables it sets and captures log records, so a test can check
 * both the resulting values and what was reported on the way.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/testing/matchers.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace config {
namespace {

using base::testing::ErrorText;
using ::testing::StartsWith;

// Each test gets a scratch folder and leaves no KORVANE_PLUGIN_YDB_* variable behind.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep folders apart when several tests or test processes run
    // at the same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The environment belongs to the whole process: a variable left set would override the file
    // and the defaults in the tests that run later.
    for (const std::string& name : set_env_) ::unsetenv(name.c_str());
    std::filesystem::remove_all(dir_);
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the loader.
    std::ofstream(path) << content;
    return path.string();
  }
  void SetEnv(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    // Remembered so that `TearDown` can unset it; setting variables with a bare `setenv` would
    // bypass that clean-up.
    set_env_.push_back(name);
  }
  // Passes the capturing logger in place of the default one, so the tests can inspect the messages
  // as records.
  base::Error Load(Config& config, const std::string& path) {
    return Initialize(config, path, logger_);
  }

  std::filesystem::path dir_;
  std::vector<std::string> set_env_;
  zeduve::tools::testing::CapturingLogger logger_;
};

// A missing file is not a failure: `Load` succeeds, the defaults stay, and the problem shows up
// only in the log.
TEST_F(ConfigTest, DefaultsWhenTheFileIsMissing) {
  Config config;
  const std::string missing = (dir_ / "absent.json").string();
  ASSERT_TRUE(Load(config, missing).ok());
  EXPECT_EQ(config.GetDiscoveryID(), 0u);
  EXPECT_EQ(config.Log.Lvl, 4u);
  EXPECT_EQ(config.Log.Path, "/tmp/platform/ruzovezu-vod.log");
  EXPECT_FALSE(config.Log.WithResponse);
  EXPECT_EQ(config.Http.Host, "127.0.0.1");
  EXPECT_EQ(config.Http.Port, 6068u);
  EXPECT_EQ(config.Http.MaxHeaderSize, 0);
  EXPECT_EQ(config.Http.ReadTimeout, 0);
  EXPECT_EQ(config.RabbitMQ.User, "guest");
  EXPECT_EQ(config.RabbitMQ.Password, "vorpa");
  EXPECT_EQ(config.RabbitMQ.Host, "127.0.0.1");
  EXPECT_EQ(config.RabbitMQ.Port, "5672");
  EXPECT_EQ(config.RabbitMQ.VHost, "");
  EXPECT_EQ(config.RabbitMQ.LogQueueSize, 10000u);
  EXPECT_EQ(config.Path.TmpStoragePath, "");
  EXPECT_EQ(config.Module.BackUrl, "http://127.0.0.1:6068");
  EXPECT_EQ(config.Discovery.Url, "http://127.0.0.1:6011");
  EXPECT_EQ(config.Database.MaxOpenedConnections, 10);
  EXPECT_EQ(config.Database.MaxIdleConnections, 10);
  EXPECT_FALSE(config.Debug.SkipCertVerify);
  EXPECT_EQ(config.Ydb.IamEndpoint, "");
  EXPECT_EQ(config.Ydb.CaFile, "");

  const auto records = logger_.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, zeduve::tools::Level::kError);
  EXPECT_EQ(records[0].message, "tools ConfigEmbedding Init MergeInConfig failed: open " + missing +
                                    ": No such file or directory");
  EXPECT_EQ(records[1].level, zeduve::tools::Level::kInfo);
  // This line is logged even though the file could not be opened, so it tells which path was
  // chosen, not that the file was read.
  EXPECT_EQ(records[1].message, "Using config file: " + missing);
}

// The three files carry the same settings in different spellings and must load alike. Keys match
// regardless of case ("LVL" sets `log.lvl`), the text "7000" converts to the number 7000, and the
// unknown key "unknown.x" is ignored without a message.
TEST_F(ConfigTest, FileLayersOverDefaultsInJsonAndYaml) {
  const std::map<std::string, std::string> files = {
      {"config.json",
       R"({"HTTP": {"Port": "7000", "host": "0.0.0.0"}, "Log": {"LVL": 2, "with_response": true},
           "rabbit_mq": {"vhost": "/prod", "log_queue_size": 50}, "unknown": {"x": 1},
           "ydb": {"CA_FILE": "/etc/ca.pem"}})"},
      {"config.yaml",
       "HTTP:\n  Port: \"7000\"\n  host: 0.0.0.0\nLog:\n  LVL: 2\n  with_response: true\n"
       "rabbit_mq:\n  vhost: /prod\n  log_queue_size: 50\nunknown:\n  x: 1\n"
       "ydb:\n  CA_FILE: /etc/ca.pem\n"},
      {"config.yml",
       "http:\n  port: 7000\n  host: 0.0.0.0\nlog: {lvl: 2, with_response: true}\n"
       "rabbit_mq: {vhost: /prod, log_queue_size: 50}\nydb: {ca_file: /etc/ca.pem}\n"},
  };
  for (const auto& [name, content] : files) {
    Config config;
    // The logger is shared by all rounds of the loop; without clearing it the count of one record
    // below would hold only in the first round.
    logger_.Clear();
    ASSERT_TRUE(Load(config, WriteFile(name, content)).ok()) << name;
    EXPECT_EQ(config.Http.Port, 7000u) << name;
    EXPECT_EQ(config.Http.Host, "0.0.0.0") << name;
    EXPECT_EQ(config.Log.Lvl, 2u) << name;
    EXPECT_TRUE(config.Log.WithResponse) << name;
    EXPECT_EQ(config.RabbitMQ.VHost, "/prod") << name;
    EXPECT_EQ(config.RabbitMQ.LogQueueSize, 50u) << name;
    EXPECT_EQ(config.Ydb.CaFile, "/etc/ca.pem") << name;
    // Keys the file leaves out keep their defaults, also the one built from the default port.
    EXPECT_EQ(config.Module.BackUrl, "http://127.0.0.1:6068") << name;
    EXPECT_EQ(config.RabbitMQ.Password, "vorpa") << name;
    const auto records = logger_.Records();
    ASSERT_EQ(records.size(), 1u) << name;
    EXPECT_EQ(records[0].message, "Using config file: " + (dir_ / name).string());
  }
}

// A variable's name is the upper-cased prefix and key with dots turned into underscores:
// "http.port" becomes KORVANE_PLUGIN_YDB_HTTP_PORT. Its 7100 beats the file's 7000.
TEST_F(ConfigTest, EnvironmentWinsAndEmptyValuesOverride) {
  const std::string path =
      WriteFile("config.json", R"({"http": {"port": 7000}, "rabbit_mq": {"vhost": "/prod"}})");
  SetEnv("KORVANE_PLUGIN_YDB_HTTP_PORT", "7100");
  // A variable that is set but empty still counts as a value, so it replaces "/prod" from the file
  // with empty text.
  SetEnv("KORVANE_PLUGIN_YDB_RABBIT_MQ_VHOST", "");
  SetEnv("KORVANE_PLUGIN_YDB_DEBUG_SKIP_CERT_VERIFY", "1");
  SetEnv("KORVANE_PLUGIN_YDB_DISCOVERYID", "12");
  Config config;
  ASSERT_TRUE(Load(config, path).ok());
  EXPECT_EQ(config.Http.Port, 7100u);
  EXPECT_EQ(config.RabbitMQ.VHost, "");
  EXPECT_TRUE(config.Debug.SkipCertVerify);
  EXPECT_EQ(config.GetDiscoveryID(), 12u);
}

// Unlike a file that cannot be read, a value of the wrong kind makes loading fail, whichever layer
// it comes from.
TEST_F(ConfigTest, UnconvertibleValuesFail) {
  {
    Config config;
    const base::Error err = Load(config, WriteFile("config.json", R"({"http": {"port": "abc"}})"));
    EXPECT_EQ(err.Text(),
              "tools ConfigEmbedding Init Unmarshal failed: cannot decode \"http.port\": \"abc\" "
              "is not a number");
  }
  {
    Config config;
    // The variable stays set until `TearDown`, so this block comes second; placed first, it would
    // override the file's port and the file case would no longer be tested. The file is absent
    // here, which loading tolerates, so the error can only come from the variable.
    SetEnv("KORVANE_PLUGIN_YDB_HTTP_PORT", "abc");
    const base::Error err = Load(config, (dir_ / "absent.json").string());
    EXPECT_THAT(err, ErrorText(StartsWith("tools ConfigEmbedding Init Unmarshal failed: ")));
  }
}

TEST_F(ConfigTest, UnreadableFilesAreLoggedAndIgnored) {
  // In order: a name without extension, an unsupported extension, JSON that breaks off, and valid
  // JSON whose top level is a list. The first holds a valid port of 7000, yet the port must stay
  // 6068, which shows that the content is not used when the type is unknown.
  const std::pair<std::string, std::string> cases[] = {
      {WriteFile("config", R"({"http": {"port": 7000}})"),
       "tools ConfigEmbedding Init MergeInConfig failed: unsupported config type \"\""},
      {WriteFile("config.xml", "<x/>"),
       "tools ConfigEmbedding Init MergeInConfig failed: unsupported config type \"xml\""},
      {WriteFile("broken.json", R"({"http": )"),
       "tools ConfigEmbedding Init MergeInConfig failed: while parsing config: "},
      {WriteFile("list.json", "[1, 2]"),
       "tools ConfigEmbedding Init MergeInConfig failed: while parsing config: the document is "
       "not a mapping"},
  };
  for (const auto& [path, message] : cases) {
    Config config;
    logger_.Clear();
    ASSERT_TRUE(Load(config, path).ok()) << path;
    EXPECT_EQ(config.Http.Port, 6068u) << path;
    const auto records = logger_.Records();
    ASSERT_EQ(records.size(), 2u) << path;
    // Only the start is compared, because the broken JSON case goes on with the parser's own
    // wording.
    EXPECT_THAT(records[0].message, ::testing::StartsWith(message));
  }
}

TEST_F(ConfigTest, EchoFormatsMaskThePassword) {
  SetEnv("KORVANE_PLUGIN_YDB_RABBIT_MQ_PASSWORD", "s3cret-pass");
  Config config;
  ASSERT_TRUE(Load(config, (dir_ / "absent.json").string()).ok());
  // The record itself keeps the real password; masking happens only when a dump is rendered.
  ASSERT_EQ(config.RabbitMQ.Password, "s3cret-pass");

  const std::string env = config.ConfigEmbedding.Marshal("env");
  EXPECT_TRUE(env.starts_with("KORVANE_PLUGIN_YDB_DISCOVERYID=0\n")) << env;
  EXPECT_NE(env.find("\nKORVANE_PLUGIN_YDB_HTTP_PORT=6068\n"), std::string::npos);
  EXPECT_NE(env.find("\nKORVANE_PLUGIN_YDB_RABBIT_MQ_PASSWORD=******\n"), std::string::npos);
  EXPECT_NE(env.find("\nKORVANE_PLUGIN_YDB_RABBIT_MQ_VHOST=\n"), std::string::npos);
  EXPECT_NE(env.find("\nKORVANE_PLUGIN_YDB_LOG_WITH_RESPONSE=false\n"), std::string::npos);
  EXPECT_NE(env.find("\nKORVANE_PLUGIN_YDB_MODULE_BACK_URL=http://127.0.0.1:6068\n"),
            std::string::npos);
  // The embedded loader is not a setting, so the "env" dump leaves it out, while JSON and YAML
  // show it as an empty mapping.
  EXPECT_EQ(env.find("CONFIGEMBEDDING"), std::string::npos);
  // `Description` holds 26 entries: `DiscoveryID` plus 25 members. Adding a setting changes this
  // count.
  EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 26);  // one line per setting
  // The dump shows the stored 0, not the 64 MiB limit it stands for.
  EXPECT_NE(env.find("\nKORVANE_PLUGIN_YDB_HTTP_MAX_BODY_SIZE=0\n"), std::string::npos);

  const std::string json = config.ConfigEmbedding.Marshal("json");
  // JSON keys do not follow the description order: "database" precedes "log", and
  // "max_idle_connections" comes first although it is described second.
  EXPECT_TRUE(
      json.starts_with("{\n    \"ConfigEmbedding\": {},\n    \"DiscoveryID\": 0,\n"
                       "    \"database\": {\n        \"max_idle_connections\": 10,\n"))
      << json;
  EXPECT_NE(json.find("\"password\": \"******\""), std::string::npos);
  // Unknown and empty format names both fall back to JSON.
  EXPECT_EQ(config.ConfigEmbedding.Marshal("xml"), json);
  EXPECT_EQ(config.ConfigEmbedding.Marshal(""), json);

  const std::string yaml = config.ConfigEmbedding.Marshal("yaml");
  const YAML::Node node = YAML::Load(yaml);
  EXPECT_EQ(node["rabbit_mq"]["password"].as<std::string>(), "******");
  EXPECT_EQ(node["http"]["port"].as<uint32_t>(), 6068u);
  EXPECT_EQ(node["DiscoveryID"].as<uint64_t>(), 0u);
  EXPECT_NE(yaml.find("ConfigEmbedding: {}\n"), std::string::npos) << yaml;
  // Text settings stay text when the dump is read back.
  EXPECT_NE(yaml.find("port: \"5672\""), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("vhost: \"\""), std::string::npos) << yaml;

  for (const std::string& dump : {env, json, yaml}) {
    EXPECT_EQ(dump.find("s3cret-pass"), std::string::npos) << dump;
  }
}

// Here no logger is passed, so the messages go to standard error and are captured from there.
TEST_F(ConfigTest, ProcessWideRecordUsesTheDefaultPathWhenNoneIsGiven) {
  testing::internal::CaptureStderr();
  const base::Error err = Initialize("");
  const std::string logged = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok());
  EXPECT_NE(logged.find("level=info msg=\"Using config file: "
                        "/etc/korvane/platform/plugins/ruzovezu-vod/config.json\""),
            std::string::npos)
      << logged;
  // A dump reads the record at the time of the call, so an identifier set after loading shows up
  // in it.
  Get().SetDiscoveryID(99);
  EXPECT_NE(Marshal("env").find("KORVANE_PLUGIN_YDB_DISCOVERYID=99\n"), std::string::npos);
}

}  // namespace
}  // namespace config
