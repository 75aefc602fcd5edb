/*
 * Brings up and inspects the processes that the end-to-end tests run against. A system is built in
 * dependency order: ydb-lite, the platform fakes, a scratch virtual host, then the service, whose
 * environment is assembled from the addresses and names of the others. Service runs the binary as
 * a child process and observes it through its output, its log file and HTTP requests; its process
 * exists only once `Start` has run. The free functions at the end turn text and /proc entries into
 * values that tests can compare, and build the JSON that requests carry.
 */
#include "tests/e2e/stack.h"

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "base/proc_stat.h"
#include "tests/testing/eventually.h"
#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace tests::e2e {

// Port 0 lets the kernel pick a free port, and the acceptor closes on return, so connections to it
// are refused from then on. The port is not reserved: another process may take it later.
uint16_t RefusingPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

Service::Service(std::map<std::string, std::string> env) : env_(std::move(env)) {}

Service::~Service() {
  // Without a successful spawn in `Start` there is no process to signal, and `Terminate`
  // dereferences the pointer. The wait happens here, before the members go, so the service can
  // still write to its log folder while it shuts down.
  if (process_) (void)Terminate();
}

void Service::Start() {
  // Chosen first because `url()` and the settings below are built from it.
  port_ = FreePort();
  if (port_ == 0) throw std::runtime_error("no free port for the service");
  // These three are assigned, so they replace whatever the test passed; the two settings added
  // with try_emplace further down give way to the test's own values.
  env_["KORVANE_PLUGIN_YDB_LOG_PATH"] = dir_.path() + "/logs/service.log";
  env_["KORVANE_PLUGIN_YDB_HTTP_PORT"] = std::to_string(port_);
  env_["KORVANE_PLUGIN_YDB_MODULE_BACK_URL"] = url();
  // No discovery unless the test names one: the default address may be someone's real one.
  env_.try_emplace("KORVANE_PLUGIN_YDB_DISCOVERY_URL",
                   "http://127.0.0.1:" + std::to_string(RefusingPort()));
  // Kept drivers close a second after their last use, so that the checks of what the service
  // leaves behind find the pool drained, as they would after its idle time in production.
  env_.try_emplace("KORVANE_PLUGIN_YDB_YDB_POOL_IDLE_SECONDS", "1");
  process_ = std::make_unique<Subprocess>(std::vector<std::string>{RV_SERVICE_BINARY, "run"}, env_);
  if (!WaitForOutput("HTTP server listening on", std::chrono::seconds(20))) {
    throw std::runtime_error("the service did not start listening: " + process_->Stdout() +
                             process_->Stderr());
  }
  // The service writes that line just before it binds: wait until it accepts connections, or
  // until it has ended (a service that cannot reach its broker exits; its status is the result).
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    // A zero wait only polls. Returning here is not an error, so a normal return from `Start` does
    // not prove that the service is still running; a test of a failing start reads the exit status
    // itself.
    if (process_->Wait(std::chrono::milliseconds(0))) return;
    try {
      // Constructing the client is the whole probe: it throws when the connection is refused, and
      // no request is sent.
      base::http::testing::TestClient probe(port_, std::chrono::seconds(1));
      return;
    } catch (const std::exception& refused) {
      if (std::chrono::steady_clock::now() > until) {
        throw std::runtime_error(fmt::format(
            "the service does not accept connections on port {}: {}", port_, refused.what()));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file that does not exist yet reads as an empty string, which lets callers poll before the
// service has created it.
std::string Service::LogFile() const {
  std::ifstream in(dir_.path() + "/logs/service.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Service::LogFileHolding(const std::string& text,
                                    std::chrono::milliseconds limit) const {
  // Kept outside the lambda so that the caller gets the very snapshot that was last checked, not a
  // later read.
  std::string file;
  (void)tests::testing::Eventually(
      [&] {
        file = LogFile();
        return file.find(text) != std::string::npos;
      },
      limit, std::chrono::milliseconds(20));
  return file;  // whether it holds `text` is the caller's to check
}

bool Service::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return process_->WaitForOutput(text, limit);
}

// Covers the standard output captured so far, without waiting. Matching is by plain substring, and
// a last line still lacking its newline counts as a line too.
std::vector<std::string> Service::Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream out(process_->Stdout());
  for (std::string line; std::getline(out, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

base::Result<base::http::testing::TestResponse> Service::Do(const std::string& method,
                                                            const std::string& target,
                                                            const std::string& body) {
  base::http::testing::TestClient client(port_, std::chrono::seconds(30));
  // The content type is sent only with a body, so a plain GET carries no extra header.
  return client.Do(method, target, body, body.empty() ? "" : "Content-Type: application/json\r\n");
}

// Needs a started process. When the limit passes, the process is left as it is: no stronger signal
// follows.
std::optional<int> Service::Terminate(std::chrono::milliseconds limit) {
  process_->Signal(SIGTERM);
  return process_->Wait(limit);
}

// Sets no virtual host; a caller that wants its own adds that key to the returned map.
std::map<std::string, std::string> PlatformSettings(const tools::fakes::PlatformFakes& fakes) {
  const auto broker = zeduve::tools::rabbitmq::testing::LocalBroker();
  return {{"KORVANE_PLUGIN_YDB_DISCOVERY_URL", fakes.DiscoveryURL()},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_HOST", broker.Host},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_PORT", std::to_string(broker.port)},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_USER", broker.user},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_PASSWORD", broker.Password}};
}

ScratchVhost::ScratchVhost() : name_(zeduve::tools::rabbitmq::testing::UniqueName("e2e-vhost")) {
  if (zeduve::tools::rabbitmq::testing::Rabbitmqctl({"add_vhost", name_}) != 0) {
    throw std::runtime_error("rabbitmqctl add_vhost failed");
  }
  // A virtual host newly added this way grants nobody access, so even the broker's own account
  // needs permissions before it can use it.
  Permit(zeduve::tools::rabbitmq::testing::LocalBroker().user);
}

ScratchVhost::~ScratchVhost() {
  (void)zeduve::tools::rabbitmq::testing::Rabbitmqctl({"delete_vhost", name_});
}

void ScratchVhost::Permit(const std::string& user) const {
  // The three patterns are for configure, write and read, in that order, and each matches every
  // resource name.
  if (zeduve::tools::rabbitmq::testing::Rabbitmqctl(
          {"set_permissions", "-p", name_, user, ".*", ".*", ".*"}) != 0) {
    throw std::runtime_error("rabbitmqctl set_permissions failed");
  }
}

zeduve::tools::rabbitmq::DialConfig ScratchVhost::Broker() const {
  auto config = zeduve::tools::rabbitmq::testing::LocalBroker();
  config.vhost = name_;
  return config;
}

// Each step needs the ones before it: the settings take the discovery address from the running
// fakes and the name from the created virtual host. Teardown relies on the member order in the
// class: the service is declared last and so destroyed first, while the fakes, the virtual host
// and ydb-lite still exist for its shutdown.
System::System(Options options) : options_(std::move(options)) {
  std::vector<std::string> args{
      "--log-queries", "--config",
      dir_.Write("lite.yaml",
                 fmt::format("users:\n  {}: \"{}\"\n", options_.login, options_.password))};
  args.insert(args.end(), options_.lite_args.begin(), options_.lite_args.end());
  auto lite = tests::testing::YdbLiteProcess::Start(args);
  if (!lite) throw std::runtime_error("ydb-lite did not start: " + lite.error().Text());
  lite_ = std::move(*lite);
  fakes_ = std::make_unique<tools::fakes::PlatformFakes>(
      tools::fakes::PlatformFakes::Options{.files_dir = options_.files_dir});
  // A true error means failure here.
  if (base::Error err = fakes_->Start()) throw std::runtime_error(err.Text());
  vhost_ = std::make_unique<ScratchVhost>();
  auto settings = PlatformSettings(*fakes_);
  settings["KORVANE_PLUGIN_YDB_RABBIT_MQ_VHOST"] = vhost_->name();
  // Applied last, so a test can override the broker, discovery or virtual host settings chosen
  // above.
  for (const auto& [key, value] : options_.settings) settings[key] = value;
  service_ = std::make_unique<Service>(settings);
  service_->Start();
  if (!service_->WaitForOutput("plugin-service registry success", std::chrono::seconds(30))) {
    throw std::runtime_error("the service did not register: " + service_->process().Stdout());
  }
}

System::~System() = default;

std::string System::Fields() const {
  return ConnectFields(lite_->port(), options_.login, options_.password);
}

// A failed request and any status other than 200 both give an empty string, in which `MetricValue`
// then finds nothing.
std::string System::Metrics() {
  auto answer = service_->Do("GET", "/metrics_v2");
  return answer && answer->status == 200 ? answer->body : std::string();
}

// Figures that cannot be read stay 0, so a process that has gone yields zeros instead of an
// exception.
ProcessStats StatsOf(pid_t pid) {
  ProcessStats stats;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (auto stat = base::ReadProcStat(proc)) {
    stats.threads = stat->threads;
    stats.rss_kib = static_cast<int64_t>(stat->resident_bytes / 1024);
  }
  stats.descriptors = base::CountOpenDescriptors(proc).value_or(0);
  // gRPC names its pools' threads; the kernel keeps the first 15 bytes of a name.
  static constexpr std::string_view kLibraryThreads[] = {"default-executo", "grpc_global_tim",
                                                         "resolver-execut", "grpc_shutdown"};
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    // A thread may end between the listing and this read; its name then stays empty and matches no
    // prefix.
    std::ifstream comm(it->path() / "comm");
    std::string name;
    std::getline(comm, name);
    for (std::string_view library : kLibraryThreads) {
      if (name.starts_with(library)) ++stats.library_threads;
    }
  }
  return stats;
}

LiteActivity ActivityOf(const tests::testing::YdbLiteProcess& lite) {
  static const std::regex state(
      "sessions open: (\\d+) query, (\\d+) table; queries running: (\\d+)");
  const std::string err = lite.Stderr();
  LiteActivity activity;
  // The latest report wins, since older ones describe past states.
  const size_t last = err.rfind("sessions open: ");
  if (last == std::string::npos) return activity;
  std::smatch found;
  // When the line has no newline yet, find gives npos and the oversized length is clamped to the
  // end of the text.
  const std::string line = err.substr(last, err.find('\n', last) - last);
  if (std::regex_search(line, found, state)) {
    // For example, "sessions open: 2 query, 1 table; queries running: 3" gives {2, 1, 3}, which is
    // not idle.
    activity = {std::stoi(found[1]), std::stoi(found[2]), std::stoi(found[3])};
  }
  return activity;
}

bool WaitLiteIdle(const tests::testing::YdbLiteProcess& lite, std::chrono::milliseconds limit) {
  return tests::testing::Eventually([&] { return ActivityOf(lite).idle(); }, limit);
}

std::string ConnectFields(int port, const std::string& login, const std::string& password) {
  boost::json::array fields;
  auto add = [&](const char* name, std::string value) {
    fields.push_back(boost::json::object{{"name", name}, {"value", std::move(value)}});
  };
  add("host", "127.0.0.1");
  // Sent as a string like the other values: 2136 becomes "2136".
  add("port", std::to_string(port));
  add("database", "/local");
  add("login", login);
  add("password", password);
  return boost::json::serialize(fields);
}

// `connect_fields` is inserted verbatim, so it must already be serialized JSON, such as
// `ConnectFields` returns. The SQL goes through the serializer, which escapes its quotes and line
// breaks.
std::string LoadBody(const std::string& connect_fields, const std::string& sql, int limit) {
  const boost::json::array query{boost::json::object{{"name", "sql"}, {"value", sql}}};
  return fmt::format(R"({{"connect_fields":{},"query_fields":{},"columns":[],"limit":{}}})",
                     connect_fields, boost::json::serialize(query), limit);
}

std::vector<boost::json::value> Records(const std::string& body, bool* cut) {
  std::vector<boost::json::value> out;
  boost::json::stream_parser parser;
  size_t at = 0;
  size_t records_end = 0;
  bool broken = false;
  while (at < body.size() && !broken) {
    boost::system::error_code error;
    // The parser stops where one value ends and reports how much it consumed, so the next round
    // starts at the following record.
    at += parser.write_some(body.data() + at, body.size() - at, error);
    broken = static_cast<bool>(error);
    if (!broken && parser.done()) {
      out.push_back(parser.release());
      parser.reset();
      records_end = at;
    }
  }
  // For `{"a":1}{"b"` the first record ends at 7 of 11 characters, so one record is returned and
  // `cut` is true. An empty body gives no records and is not cut.
  if (cut) *cut = broken || records_end < body.size();
  return out;
}

std::optional<double> MetricValue(const std::string& exposition, const std::string& name,
                                  const std::string& labels) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(name)) continue;
    std::string_view rest = std::string_view(line).substr(name.size());
    if (rest.starts_with('{')) {
      const size_t close = rest.find('}');
      // `labels` may be just part of the text between the braces; the first line that contains it
      // wins.
      if (!labels.empty() && rest.substr(1, close - 1).find(labels) == std::string_view::npos) {
        continue;
      }
      rest.remove_prefix(close + 1);
    } else if (!labels.empty() || !rest.starts_with(' ')) {
      continue;
    }
    // With labels `code="200"`, the line `foo{code="200"} 5` leaves " 5" here and returns 5.
    // Conversion ends after the number, so a timestamp behind it is ignored.
    return std::stod(std::string(rest.substr(rest.find_first_not_of(' '))));
  }
  return std::nullopt;
}

uint64_t InstanceId(const std::string& line) {
  // The spaces on both sides are part of the match, so the field is found only between others: "
  // instanceID=4242 " gives 4242.
  static const std::regex id(" instanceID=(\\d+) ");
  std::smatch found;
  return std::regex_search(line, found, id) ? std::stoull(found[1]) : 0;
}

}  // namespace tests::e2e
