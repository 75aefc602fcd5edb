// The service binary as operators meet it: its commands, configuration layers, log records,
// HTTP answers and termination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/http/testing/test_client.h"
#include "base/testing/matchers.h"
#include "tests/testing/eventually.h"
#include "tests/testing/subprocess.h"

namespace tests {
namespace {

using namespace std::chrono_literals;
using base::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunToEnd;
using ::testing::StartsWith;
using testing::Subprocess;

// Starts the service binary as a child process, either to completion or in the background, and
// judges it by its exit status, output streams, log file and HTTP answers. The fixture gives each
// test a temporary directory and an environment map with the log path, port and discovery address.
// Tests edit that map before they start a child, since a child gets its environment at the start.
// Background instances are signalled once they report that they listen, and their exit is awaited
// before the directory is removed.
const std::string kBinary = RV_SERVICE_BINARY;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/rv-service-XXXXXX";
    dir_ = mkdtemp(pattern);
    // Discovery on a port where nothing listens: the service keeps trying to register and never
    // opens the broker connection.
    env_ = {{"KORVANE_PLUGIN_YDB_LOG_PATH", dir_ + "/logs/service.log"},
            {"KORVANE_PLUGIN_YDB_HTTP_PORT", std::to_string(FreePort())},
            {"KORVANE_PLUGIN_YDB_DISCOVERY_URL", "http://127.0.0.1:1"}};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static uint16_t FreePort() {
    const uint16_t port = testing::FreePort();
    // ADD_FAILURE marks the test failed without leaving it. The fatal ASSERT macros return without
    // a value and cannot be used in a function that returns one.
    if (port == 0) ADD_FAILURE() << "no free port between 20000 and 32000";
    return port;
  }
  std::string WriteConfig(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the text is flushed
    // before a child is told to read the file.
    std::ofstream(path) << text;
    return path;
  }
  // Reads the whole file afresh on each call. A file that does not exist yet gives an empty
  // string, which lets a caller poll before the first write.
  std::string LogFile() {
    std::ifstream in(dir_ + "/logs/service.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Needs the port setting to be present in env_: after an erase, operator[] would insert an empty
  // value and stoi would throw.
  uint16_t Port() { return static_cast<uint16_t>(std::stoi(env_["KORVANE_PLUGIN_YDB_HTTP_PORT"])); }

  std::string dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(ServiceTest, VersionAndUsageErrors) {
  auto version = RunToEnd({kBinary, "version"}, env_);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "Version: 2.10.2\n");
  auto bare = RunToEnd({kBinary}, env_);
  EXPECT_EQ(bare.status, 1);
  EXPECT_THAT(bare.err, HasSubstr("ruzovezu-vod"));
  EXPECT_EQ(RunToEnd({kBinary, "fly"}, env_).status, 1);
  EXPECT_EQ(RunToEnd({kBinary, "echo", "--format"}, env_).status, 1);
}

TEST_F(ServiceTest, EchoShowsEffectiveSettingsWithoutThePassword) {
  auto json = RunToEnd({kBinary, "echo"}, env_);
  ASSERT_EQ(json.status, 0) << json.err;
  const std::string header =
      "ENV prefix: korvane_plugin_ydb \nDefault config path: "
      "/etc/korvane/platform/plugins/ruzovezu-vod/config.json\n";
  // Fatal because the next statement cuts the header off by length, and substr throws when the
  // output is shorter than that.
  ASSERT_THAT(json.out, StartsWith(header));
  std::string dump = json.out.substr(header.size());
  EXPECT_THAT(dump, StartsWith("{\n    \"ConfigEmbedding\": {},\n    \"DiscoveryID\": 0,"));
  EXPECT_THAT(json.out, Not(HasSubstr("vorpa")));
  EXPECT_THAT(json.err, HasSubstr("Using config file: /etc/korvane/platform/plugins/"));

  auto env = RunToEnd({kBinary, "echo", "--format", "env"}, env_);
  ASSERT_EQ(env.status, 0);
  std::string lines = env.out.substr(header.size());
  EXPECT_THAT(lines, StartsWith("KORVANE_PLUGIN_YDB_DISCOVERYID=0\n"));
  EXPECT_THAT(lines, HasSubstr("KORVANE_PLUGIN_YDB_HTTP_PORT=" + std::to_string(Port()) + "\n"));
  // The password's key is still listed in this form; the next check concerns its value.
  EXPECT_THAT(lines, HasSubstr("KORVANE_PLUGIN_YDB_RABBIT_MQ_PASSWORD="));
  EXPECT_THAT(lines, Not(HasSubstr("vorpa")));
  // The JSON dump shows this entry as an empty object, while the environment form leaves it out.
  EXPECT_THAT(lines, Not(HasSubstr("CONFIGEMBEDDING")));

  auto xml = RunToEnd({kBinary, "echo", "--format", "xml"}, env_);
  EXPECT_EQ(xml.out, json.out) << "an unknown format gives the JSON dump";
}

TEST_F(ServiceTest, ConfigurationLayers) {
  std::string file = WriteConfig("c.json", R"({"HTTP": {"port": "7000", "host": "127.0.0.2"}})");
  // SetUp puts a port in the environment, which would override the file's 7000 just as 7100 does
  // further down.
  env_.erase("KORVANE_PLUGIN_YDB_HTTP_PORT");
  auto from_file = RunToEnd({kBinary, "echo", "--format", "env", "--config", file}, env_);
  EXPECT_THAT(from_file.out, HasSubstr("KORVANE_PLUGIN_YDB_HTTP_PORT=7000\n"));
  EXPECT_THAT(from_file.out, HasSubstr("KORVANE_PLUGIN_YDB_HTTP_HOST=127.0.0.2\n"));

  env_["KORVANE_PLUGIN_YDB_HTTP_PORT"] = "7100";
  auto env_wins = RunToEnd({kBinary, "echo", "--format", "env", "--config", file}, env_);
  EXPECT_THAT(env_wins.out, HasSubstr("KORVANE_PLUGIN_YDB_HTTP_PORT=7100\n"));

  std::string bad = WriteConfig("bad.json", R"({"http": {"port": "abc"}})");
  // Without this the environment would still supply 7100, and the refusal has to come from the
  // file's value.
  env_.erase("KORVANE_PLUGIN_YDB_HTTP_PORT");
  auto refused = RunToEnd({kBinary, "echo", "--config", bad}, env_);
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("tools ConfigEmbedding Init Unmarshal failed: "));
  env_["KORVANE_PLUGIN_YDB_HTTP_PORT"] = "abc";
  EXPECT_NE(RunToEnd({kBinary, "version"}, env_).status, 0) << "the environment is checked too";
}

TEST_F(ServiceTest, RunServesLogsAndTerminatesOnSignal) {
  Subprocess service({kBinary, "run"}, env_);
  const std::string address = "127.0.0.1:" + std::to_string(Port());
  ASSERT_TRUE(service.WaitForOutput("HTTP server listening on", 10s)) << service.Stderr();
  EXPECT_THAT(service.Stdout(), StartsWith("Running with "));
  const std::regex record(
      "time=\"\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\" logLevel=info "
      "message=\"HTTP server listening on " +
      address +
      "\" Datetime=\\d+ instanceID=0 "
      "serviceName=ruzovezu-vod serviceVersion=2\\.10\\.2 traceId=[0-9a-f]{32}\n");
  // The match holds iterators into the searched text, so the output is copied into a named string
  // that outlives it.
  std::smatch found;
  std::string out = service.Stdout();
  ASSERT_TRUE(std::regex_search(out, found, record)) << out;
  // The file is written in batches of its own, a moment apart from standard output.
  (void)tests::testing::Eventually([&] { return LogFile().find(found.str()) != std::string::npos; },
                                   5s, 50ms);  // the assertion below says what is missing
  EXPECT_THAT(LogFile(), HasSubstr(found.str())) << "the file holds the same line";

  base::http::testing::TestClient client(Port());
  auto missing = client.Do("GET", "/no/such/path");
  ASSERT_THAT(missing, IsOk());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found");
  // A connection of its own, since the server may close it after refusing. The header value is 2
  // << 20 = 2,097,152 bytes, and the expected 431 is the status for header fields that are too
  // large.
  base::http::testing::TestClient big(Port());
  // The service may answer and close before it has read it all: the answer is what counts.
  (void)big.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 << 20, 'a') +
                    "\r\n\r\n");
  auto refused = big.Read();
  ASSERT_THAT(refused, IsOk());
  EXPECT_EQ(refused->status, 431);

  service.Signal(SIGTERM);
  service.Signal(SIGTERM);  // absorbed
  auto status = service.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(service.Stdout(), HasSubstr("registered hook finished termination in "));
  // The record quotes its message, so the quotes around the component name appear in the output
  // with a backslash before them.
  EXPECT_THAT(service.Stdout(), HasSubstr("for component: \\\"httpServer\\\" (order: 2)"));
  // This record belongs to an orderly stop as well: the exit status checked above is still 0.
  EXPECT_THAT(service.Stdout(),
              HasSubstr("message=\"HttpServer Start ListenAndServe failed: http: Server closed\""));
}

TEST_F(ServiceTest, SecondInstanceOnTheSamePortTerminatesAndReportsTheFailure) {
  // Both instances get the same environment and so the same port. The first must be listening
  // before the second starts, or either of them could win the port.
  Subprocess first({kBinary, "run"}, env_);
  ASSERT_TRUE(first.WaitForOutput("HTTP server listening on", 10s));
  auto second = RunToEnd({kBinary, "run"}, env_);
  EXPECT_EQ(second.status, 1) << "a service that cannot listen has failed";
  EXPECT_THAT(second.out, HasSubstr("logLevel=error message=\"HttpServer Start ListenAndServe "
                                    "failed: listen tcp 127.0.0.1:"));
  EXPECT_THAT(second.out, HasSubstr("for component: \\\"httpServer\\\" (order: 2)"))
      << "termination ran first";
  // Searching from the end picks the last error record, which shows that the command's own failure
  // is reported after the listener's error.
  const size_t last_error = second.out.rfind("logLevel=error");
  ASSERT_NE(last_error, std::string::npos);
  EXPECT_THAT(second.out.substr(last_error),
              HasSubstr("message=\"cmd - Run failed: cmd startHttpServer Start failed: HttpServer "
                        "Start ListenAndServe failed: listen tcp 127.0.0.1:"));
  first.Signal(SIGINT);
  // SIGINT ends the service with status 0, as SIGTERM does. A wait that times out becomes -1 and
  // fails the comparison.
  EXPECT_EQ(first.Wait(20s).value_or(-1), 0);
}

// Listen addresses as operators write them, and settings the listener cannot take, which stop the
// start with a clear error before anything listens.
TEST_F(ServiceTest, ListenAddressesAndSettingsOutOfRange) {
  for (const std::string host : {"localhost", ""}) {
    env_["KORVANE_PLUGIN_YDB_HTTP_HOST"] = host;
    Subprocess service({kBinary, "run"}, env_);
    ASSERT_TRUE(service.WaitForOutput("HTTP server listening on", 10s)) << host << service.Stderr();
    auto health = base::http::testing::TestClient(Port()).Do("GET", "/api/health-check");
    ASSERT_THAT(health, IsOk()) << host;
    EXPECT_EQ(health->status, 200) << host;
    service.Signal(SIGTERM);
    // The next pass listens on the same port, so this instance has to be gone first.
    EXPECT_EQ(service.Wait(20s).value_or(-1), 0) << host;
  }
  env_.erase("KORVANE_PLUGIN_YDB_HTTP_HOST");
  // One value, 70000, serves both cases. For the port it lies above 65535, the highest TCP port
  // number.
  const std::pair<const char*, const char*> refused[] = {
      {"KORVANE_PLUGIN_YDB_HTTP_PORT", "http.port 70000 is not a TCP port"},
      {"KORVANE_PLUGIN_YDB_HTTP_MAX_HEADER_SIZE", "http.max_header_size 70000 is out of range"},
  };
  for (const auto& [setting, error] : refused) {
    // A fresh copy for each case keeps the bad port out of the header size case, where it could
    // cause the refusal instead.
    auto env = env_;
    env[setting] = "70000";
    auto run = RunToEnd({kBinary, "run"}, env);
    EXPECT_EQ(run.status, 1) << setting;
    // These errors are expected on standard error, whereas the failure to listen in the test above
    // is looked for in the log records on standard output.
    EXPECT_THAT(run.err, HasSubstr(error));
  }
}

// Services often run without HOME; the CPUs they may use are those of their affinity.
TEST_F(ServiceTest, HomeFromThePasswordDatabaseAndTheCpusOfTheAffinity) {
  // The child inherits the test's environment, and leaving the variable out of the map would pass
  // on the real HOME. An empty value overrides it.
  env_["HOME"] = "";
  const passwd* user = getpwuid(getuid());
  ASSERT_NE(user, nullptr);
  auto missing = RunToEnd({kBinary, "echo", "--config", "~/rv-no-such-config.json"}, env_);
  // The file does not exist, so the message about it reveals the path that `~` became. Either
  // stream may carry it.
  EXPECT_THAT(missing.out + missing.err,
              HasSubstr(std::string(user->pw_dir) + "/rv-no-such-config.json"));

  // taskset sets the affinity and then executes the service in its own process, so the signal and
  // the exit status below are the service's. With CPU 0 alone allowed, the first line must report
  // 1 CPU.
  Subprocess pinned({"/usr/bin/taskset", "-c", "0", kBinary, "run"}, env_);
  ASSERT_TRUE(pinned.WaitForOutput("HTTP server listening on", 10s)) << pinned.Stderr();
  EXPECT_THAT(pinned.Stdout(), StartsWith("Running with 1 CPUs\n"));
  pinned.Signal(SIGTERM);
  EXPECT_EQ(pinned.Wait(20s).value_or(-1), 0);
}

}  // namespace
}  // namespace tests
