// The whole system for end-to-end tests: the service binary as a child process, the platform
// fakes as its discovery and file storage, and helpers to reach the local RabbitMQ broker and
// ydb-lite. Every address is on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/http/testing/test_client.h"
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
  // The log file once it holds `text`, or as it is after `limit`: the service writes the file in
  // batches, a moment after its other outputs.
  std::string LogFileHolding(const std::string& text, std::chrono::milliseconds limit) const;
  // Waits until standard output holds `text`; keeps the output pipe drained meanwhile.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // The output's records whose text holds `text`, each a whole line.
  std::vector<std::string> Lines(const std::string& text);
  // Sends one request on a new connection.
  base::Result<base::http::testing::TestResponse> Do(const std::string& method,
                                                     const std::string& target,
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

// What a process holds, read from /proc.
struct ProcessStats {
  int threads = 0;
  int library_threads = 0;  // of them, gRPC's own pools (executor, timers, resolver)
  int descriptors = 0;
  int64_t rss_kib = 0;
};
ProcessStats StatsOf(pid_t pid);

// A whole running system: ydb-lite with a static user (printing its activity, --log-queries),
// the platform fakes as discovery and file storage, and the service, registered with the fakes
// and shipping its records to a virtual host of its own on the local broker.
class System {
 public:
  struct Options {
    std::vector<std::string> lite_args;           // added to ydb-lite's own
    std::map<std::string, std::string> settings;  // added to the service's environment
    std::string login = "loader";
    std::string password = "load-pass";
    std::string files_dir;  // the file storage's folder (none by default)
  };
  // Starts everything and waits until the service has registered; throws when something does
  // not come up.
  explicit System(Options options);
  ~System();

  Service& service() { return *service_; }
  tests::testing::YdbLiteProcess& lite() { return *lite_; }
  tools::fakes::PlatformFakes& fakes() { return *fakes_; }
  const ScratchVhost& vhost() const { return *vhost_; }
  // The connection fields of the static user.
  std::string Fields() const;
  ProcessStats Stats() { return StatsOf(service_->process().pid()); }
  // The request metrics' exposition; empty when it cannot be read.
  std::string Metrics();

 private:
  Options options_;
  tests::testing::TempDir dir_;
  std::unique_ptr<tests::testing::YdbLiteProcess> lite_;
  std::unique_ptr<tools::fakes::PlatformFakes> fakes_;
  std::unique_ptr<ScratchVhost> vhost_;
  std::unique_ptr<Service> service_;
};

// The instanceID field of a record line; 0 when absent.
uint64_t InstanceId(const std::string& line);

// ydb-lite's view of its clients, from the last line that --log-queries printed; all zero
// before any.
struct LiteActivity {
  int query_sessions = 0;
  int table_sessions = 0;
  int queries_running = 0;
  bool idle() const { return query_sessions == 0 && table_sessions == 0 && queries_running == 0; }
};
LiteActivity ActivityOf(const tests::testing::YdbLiteProcess& lite);
// Waits (polling, at most `limit`) until ydb-lite has no session open and no query running.
bool WaitLiteIdle(const tests::testing::YdbLiteProcess& lite, std::chrono::milliseconds limit);

// The connection fields of a static user on ydb-lite's database /local.
std::string ConnectFields(int port, const std::string& login, const std::string& password);
// The body of a load-data request for `sql` in chunks of `limit` rows.
std::string LoadBody(const std::string& connect_fields, const std::string& sql, int limit);

// The load stream's records, which follow one another without separators; a record cut short
// (the stream broke off) is left out and reported through `cut`.
std::vector<boost::json::value> Records(const std::string& body, bool* cut = nullptr);

// The value of an unlabelled series (or the first series of a labelled one, when `labels` is
// empty) in a text exposition; nullopt when absent. `labels` is the text between the braces.
std::optional<double> MetricValue(const std::string& exposition, const std::string& name,
                                  const std::string& labels = "");

}  // namespace tests::e2e
