// The whole system for end-to-end tests: the service binary as a child process, the platform
// fakes as its discovery and file storage, and helpers to reach the local RabbitMQ broker and
// ydb-lite. Every address is on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/test_client.h"
#include "tests/testing/subprocess.h"
#include "tests/testing/ydb_lite_process.h"
#include "tools/fakes/platform_fakes.h"
#include "zeduve/tools/rabbitmq/types.h"

namespace tests::e2e {

using testing::FreePort;
using testing::Subprocess;

// A loopback port that refuses connections: it was free a moment ago and nothing listens there.
uint16_t RefusingPort();

// The service with its own folder, log file and port. Discovery and the broker are whatever the
// environment says; `Start` adds the service's own settings to `env`.
class Service {
 public:
  explicit Service(std::map<std::string, std::string> env);
  ~Service();

  // Starts `ruzovezu-vod run` and waits until it listens.
  void Start();
  Subprocess& process() { return *process_; }
  uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string LogFile() const;
  // Waits until standard output holds `text`; keeps the output pipe drained meanwhile.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // The output's records whose text holds `text`, each a whole line.
  std::vector<std::string> Lines(const std::string& text);
  // Sends one request on a new connection.
  base::Result<base::http::TestResponse> Do(const std::string& method, const std::string& target,
                                            const std::string& body = "");
  // Sends SIGTERM and returns the exit status (nullopt when it did not end within `limit`).
  std::optional<int> Terminate(std::chrono::milliseconds limit = std::chrono::seconds(40));

 private:
  tests::testing::TempDir dir_;
  std::map<std::string, std::string> env_;
  uint16_t port_ = 0;
  std::unique_ptr<Subprocess> process_;
};

// Settings that point the service at `fakes` for discovery and at the local broker.
std::map<std::string, std::string> PlatformSettings(const tools::fakes::PlatformFakes& fakes);

// A virtual host of the local broker of its own, so that a test sees only the records of its own
// service whatever else publishes to the broker. The broker's account may use it; it is deleted
// with everything in it when the object goes.
class ScratchVhost {
 public:
  ScratchVhost();
  ~ScratchVhost();
  const std::string& name() const { return name_; }
  // Lets `user` configure, write and read in it.
  void Permit(const std::string& user) const;
  // The local broker's dial settings for this virtual host.
  zeduve::tools::rabbitmq::DialConfig Broker() const;

 private:
  std::string name_;
};

// The instanceID field of a record line; 0 when absent.
uint64_t InstanceId(const std::string& line);

}  // namespace tests::e2e
