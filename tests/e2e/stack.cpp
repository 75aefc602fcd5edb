#include "tests/e2e/stack.h"

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "zeduve/tools/rabbitmq/testing/broker_env.h"

namespace tests::e2e {

uint16_t RefusingPort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

Service::Service(std::map<std::string, std::string> env) : env_(std::move(env)) {}

Service::~Service() {
  if (process_) (void)Terminate();
}

void Service::Start() {
  port_ = FreePort();
  if (port_ == 0) throw std::runtime_error("no free port for the service");
  env_["KORVANE_PLUGIN_YDB_LOG_PATH"] = dir_.path() + "/logs/service.log";
  env_["KORVANE_PLUGIN_YDB_HTTP_PORT"] = std::to_string(port_);
  env_["KORVANE_PLUGIN_YDB_MODULE_BACK_URL"] = url();
  // No discovery unless the test names one: the default address may be someone's real one.
  env_.try_emplace("KORVANE_PLUGIN_YDB_DISCOVERY_URL",
                   "http://127.0.0.1:" + std::to_string(RefusingPort()));
  process_ = std::make_unique<Subprocess>(std::vector<std::string>{RV_SERVICE_BINARY, "run"}, env_);
  if (!WaitForOutput("HTTP server listening on", std::chrono::seconds(20))) {
    throw std::runtime_error("the service did not start listening: " + process_->Stdout() +
                             process_->Stderr());
  }
}

std::string Service::LogFile() const {
  std::ifstream in(dir_.path() + "/logs/service.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Service::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  return process_->WaitForOutput(text, limit);
}

std::vector<std::string> Service::Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream out(process_->Stdout());
  for (std::string line; std::getline(out, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

base::Result<base::http::TestResponse> Service::Do(const std::string& method,
                                                   const std::string& target,
                                                   const std::string& body) {
  base::http::TestClient client(port_, std::chrono::seconds(30));
  auto response =
      client.Do(method, target, body, body.empty() ? "" : "Content-Type: application/json\r\n");
  (void)process_->Stdout();  // a chatty service must never block on a full pipe
  return response;
}

std::optional<int> Service::Terminate(std::chrono::milliseconds limit) {
  process_->Signal(SIGTERM);
  return process_->Wait(limit);
}

std::map<std::string, std::string> PlatformSettings(const tools::fakes::PlatformFakes& fakes) {
  const auto broker = zeduve::tools::rabbitmq::testing::LocalBroker();
  return {{"KORVANE_PLUGIN_YDB_DISCOVERY_URL", fakes.DiscoveryURL()},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_HOST", broker.Host},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_PORT", std::to_string(broker.Port)},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_USER", broker.User},
          {"KORVANE_PLUGIN_YDB_RABBIT_MQ_PASSWORD", broker.Password}};
}

ScratchVhost::ScratchVhost() : name_(zeduve::tools::rabbitmq::testing::UniqueName("e2e-vhost")) {
  if (zeduve::tools::rabbitmq::testing::Rabbitmqctl({"add_vhost", name_}) != 0) {
    throw std::runtime_error("rabbitmqctl add_vhost failed");
  }
  Permit(zeduve::tools::rabbitmq::testing::LocalBroker().User);
}

ScratchVhost::~ScratchVhost() {
  (void)zeduve::tools::rabbitmq::testing::Rabbitmqctl({"delete_vhost", name_});
}

void ScratchVhost::Permit(const std::string& user) const {
  if (zeduve::tools::rabbitmq::testing::Rabbitmqctl(
          {"set_permissions", "-p", name_, user, ".*", ".*", ".*"}) != 0) {
    throw std::runtime_error("rabbitmqctl set_permissions failed");
  }
}

zeduve::tools::rabbitmq::DialConfig ScratchVhost::Broker() const {
  auto config = zeduve::tools::rabbitmq::testing::LocalBroker();
  config.VHost = name_;
  return config;
}

uint64_t InstanceId(const std::string& line) {
  static const std::regex id(" instanceID=(\\d+) ");
  std::smatch found;
  return std::regex_search(line, found, id) ? std::stoull(found[1]) : 0;
}

}  // namespace tests::e2e
