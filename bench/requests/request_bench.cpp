// Requests that are not the load stream, each set against a yardstick in the same rounds:
//   - small requests (health check, descriptor) under 64 keep-alive connections of `wrk`, against
//     a Go net/http program answering the same bytes;
//   - per-request YDB cost (get-rows of a 10-row page, check-connection, table-list): throughput
//     under 16 concurrent clients, latency with one client at a time (under 16 on two cores the
//     median is the queue, not the request); the service with its drivers kept warm and with
//     pooling off, against
//     the official YDB JavaScript SDK doing the same statements with a new driver per request
//     (which pooling off matches) and on one kept driver (which the warm pool matches); and
//     get-rows and check-connection of the key-file kind (TLS, a token from an IAM endpoint, the
//     key fetched from the file storage for every request), warm against pooling off only;
//   - an aggregate (join, filters, GROUP BY, median) over a 100,000-row table, against the same
//     SQL text run through the JavaScript SDK.
// The SDK replays the exact texts the service sent, which ydb-lite prints (--log-query-text).
// Every figure is the median of the rounds; service and yardstick alternate within each round.
// Figures only: nothing is asserted, nothing fails on a slow machine.
//
// Usage: request_bench [--quick] [--rounds N] [--service PATH] [--yardstick PATH]
// The last lines are a table, one figure per line: name service peer ratio goal ok
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/common/bench_process.h"
#include "tools/fakes/platform_fakes.h"
#include "ydb/testing/fake_iam.h"
#include "ydb/testing/test_pki.h"

namespace {

using namespace std::chrono_literals;
using bench::Clock;
using bench::Figure;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-secret";
constexpr const char* kIamToken = "bench-iam-token";
constexpr const char* kKeyFile = "sa-key.json";

struct Options {
  bool quick = false;
  int rounds = 3;
  std::string service = SERVICE_BINARY;
  std::string yardstick = GO_YARDSTICK;
  int wrk_seconds = 5;
  int64_t aggregate_rows = 100'000;
  int js_per_client = 12;       // of 16 clients, a new driver per request
  int js_kept_per_client = 48;  // of 16 clients, on the kept driver
  int aggregate_runs = 3;       // per round, for each side
};

int fail(const std::string& what) {
  std::fprintf(stderr, "request_bench: %s\n", what.c_str());
  return 1;
}

std::string readFile(const std::string& path, size_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
};

// One request with Connection: close, the answer read to its end. Fixed-length answers only,
// which is what every request measured here gets.
std::optional<Answer> exchange(int port, std::string_view method, std::string_view target,
                               std::string_view body = "") {
  const int fd = bench::ConnectLoopback(port);
  if (fd < 0) return std::nullopt;
  std::string request = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, target, body.size(), body);
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string text;
  char buffer[16384];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos || !text.starts_with("HTTP/1.1 ")) return std::nullopt;
  Answer answer{.status = std::atoi(text.c_str() + 9), .body = text.substr(end + 4)};
  std::istringstream head(text.substr(0, end));
  for (std::string line; std::getline(head, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") answer.content_type = line.substr(colon + 2);
    if (name == "transfer-encoding") return std::nullopt;
  }
  return answer;
}

// What `command` printed on its standard output; empty when it failed.
std::string run(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  return pclose(pipe) == 0 ? out : "";
}

struct Load {
  double rps = 0, p50_ms = 0, p99_ms = 0;
  std::string error;
};

// A latency as wrk prints it ("812.00us", "1.23ms", "2.01s") in milliseconds.
double wrkMillis(std::string_view text) {
  const double value = std::atof(std::string(text).c_str());
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

// wrk with `connections` keep-alive connections on two threads (one for one) for `seconds`; POSTs
// the file `body_file` when it is given.
Load runWrk(const std::string& url, int connections, int seconds, const std::string& body_file) {
  std::string command = fmt::format("wrk -t{} -c{} -d{}s --timeout 10s --latency",
                                    std::min(2, connections), connections, seconds);
  if (!body_file.empty()) {
    command = fmt::format("BODY_FILE={} {} -s {}", body_file, command, WRK_POST_SCRIPT);
  }
  const std::string out = run(command + " " + url + " 2>&1");
  Load load;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, second;
    words >> first >> second;
    if (first == "Requests/sec:") load.rps = std::atof(second.c_str());
    if (first == "50%") load.p50_ms = wrkMillis(second);
    if (first == "99%") load.p99_ms = wrkMillis(second);
    if (first == "Non-2xx") load.error = line + load.error;
    if (first == "answer") load.error += "; first " + line;  // post.lua's report
    if (first == "Socket" && line.find("timeout 0") == std::string::npos) load.error = line;
  }
  if (load.rps <= 0 && load.error.empty()) {
    // A window shorter than the requests (a fresh driver of the key-file kind under 16 clients
    // on a busy machine) completes none: measure over a longer one before giving up.
    constexpr int kLongWindowSeconds = 5;
    if (seconds < kLongWindowSeconds)
      return runWrk(url, connections, kLongWindowSeconds, body_file);
    load.error = "wrk printed no rate: " + out;
  }
  return load;
}

// `a` and `b` under the same load in alternating one-second slices, `seconds` of each: on a
// shared machine the load of others changes within seconds, and both sides see the same share of
// it. Rates are the mean over the slices, latencies the median of the slices' percentiles.
std::pair<Load, Load> alternateWrk(const std::string& a, const std::string& b, int connections,
                                   int seconds) {
  std::vector<double> rate[2], p50[2], p99[2];
  for (int slice = 0; slice < seconds; ++slice) {
    for (int side = 0; side < 2; ++side) {
      Load l = runWrk(side == 0 ? a : b, connections, 1, "");
      if (!l.error.empty()) return {l, l};
      rate[side].push_back(l.rps);
      p50[side].push_back(l.p50_ms);
      p99[side].push_back(l.p99_ms);
    }
  }
  auto summary = [&](int side) {
    double sum = 0;
    for (double r : rate[side]) sum += r;
    return Load{.rps = sum / static_cast<double>(rate[side].size()),
                .p50_ms = bench::Median(p50[side]),
                .p99_ms = bench::Median(p99[side])};
  };
  return {summary(0), summary(1)};
}

// How the JavaScript SDK's loops hold their driver, and whether they describe the tables listed.
enum class JsDriver { kFresh, kKept };
enum class JsDescribe { kNo, kListed };

// The JavaScript SDK's loops over `texts_file`.
Load runJs(int lite_port, int clients, int per_client, const std::string& texts_file,
           JsDriver driver = JsDriver::kFresh, JsDescribe describe = JsDescribe::kNo) {
  const std::string out = run(fmt::format(
      "{} {} grpc://127.0.0.1:{} {} {} {} {} {} {} {}", NODE_BINARY, JS_REQUESTS, lite_port, kUser,
      kPassword, clients, per_client, texts_file, driver == JsDriver::kKept ? "kept" : "fresh",
      describe == JsDescribe::kListed ? "describe" : ""));
  long long requests = 0;
  double seconds = 0;
  Load load;
  if (std::sscanf(out.c_str(), "requests=%lld seconds=%lf p50_ms=%lf p99_ms=%lf", &requests,
                  &seconds, &load.p50_ms, &load.p99_ms) != 4 ||
      seconds <= 0) {
    return {.error = "the JavaScript SDK loop failed: " + out};
  }
  load.rps = static_cast<double>(requests) / seconds;
  return load;
}

// The query texts ydb-lite received since `from` bytes of its standard error, one JSON string a
// line, written to `path`.
int saveQueryTexts(const std::string& lite_stderr, size_t from, const std::string& path) {
  const std::string log = readFile(lite_stderr, from);
  constexpr std::string_view kMark = "ydb-lite: query text ";
  std::string lines;
  int count = 0;
  for (size_t at = log.find(kMark); at != std::string::npos; at = log.find(kMark, at)) {
    at += kMark.size();
    const size_t colon = log.find(": ", at);
    if (colon == std::string::npos) break;
    const size_t size = std::strtoull(log.c_str() + at, nullptr, 10);
    lines += jsonString(std::string_view(log).substr(colon + 2, size)) + "\n";
    ++count;
    at = colon + 2 + size;
  }
  writeFile(path, lines);
  return count;
}

std::string connectFields(int lite_port) {
  return fmt::format(R"([{{"name":"host","value":"127.0.0.1"}},{{"name":"port","value":"{}"}},)"
                     R"({{"name":"database","value":"/local"}},{{"name":"login","value":"{}"}},)"
                     R"({{"name":"password","value":"{}"}}])",
                     lite_port, kUser, kPassword);
}

// The connection fields of the key-file kind: the key file's name in the file storage.
std::string keyFileFields(int lite_port) {
  return fmt::format(R"([{{"name":"host","value":"127.0.0.1"}},{{"name":"port","value":"{}"}},)"
                     R"({{"name":"database","value":"/local"}},{{"name":"file","value":"{}"}}])",
                     lite_port, kKeyFile);
}

// What the key-file kind talks to besides ydb-lite over TLS: the file storage that keeps the key
// (found through discovery, whose fake refuses the service's registration, so that the service
// does not go on to the broker), the IAM endpoint that exchanges it for a token, and the CA.
struct KeyFileKind {
  ydb::testing::TestCa ca = ydb::testing::MakeTestCa();
  ydb::testing::RsaKeyPair key = ydb::testing::GenerateRsaKey();
  ydb::testing::FakeIam iam{"bench-key", "bench-account", key.public_pem, kIamToken};
  std::unique_ptr<tools::fakes::PlatformFakes> fakes;
  std::string ca_file;

  // The service's settings that reach all three.
  std::vector<std::string> Settings() const {
    return {"KORVANE_PLUGIN_YDB_DISCOVERY_URL=" + fakes->DiscoveryURL(),
            "KORVANE_PLUGIN_YDB_YDB_IAM_ENDPOINT=" + iam.url(),
            "KORVANE_PLUGIN_YDB_YDB_CA_FILE=" + ca_file};
  }
};

std::unique_ptr<KeyFileKind> startKeyFileKind(const std::string& dir) {
  auto kind = std::make_unique<KeyFileKind>();
  const std::string storage = dir + "/storage";
  std::filesystem::create_directories(storage);
  writeFile(storage + "/" + kKeyFile,
            ydb::testing::KeyFileJson("bench-key", "bench-account", kind->key));
  kind->ca_file = dir + "/ca.pem";
  writeFile(kind->ca_file, kind->ca.ca_pem);
  writeFile(dir + "/tls.pem", kind->ca.server_cert_pem);
  writeFile(dir + "/tls.key", kind->ca.server_key_pem);
  kind->fakes = std::make_unique<tools::fakes::PlatformFakes>(
      tools::fakes::PlatformFakes::Options{.files_dir = storage});
  if (kind->fakes->Start()) return nullptr;
  kind->fakes->Always("POST /api/module/v1/discovery", {.status = 503});
  return kind;
}

// Medians of the rounds of one side.
struct Series {
  std::vector<double> rps, p50, p99;
  void Add(const Load& l) {
    rps.push_back(l.rps);
    p50.push_back(l.p50_ms);
    p99.push_back(l.p99_ms);
  }
};

Figure ratio(std::string name, const std::vector<double>& service, const std::vector<double>& peer,
             std::string goal) {
  const double s = bench::Median(service), p = bench::Median(peer);
  return Figure{
      .name = std::move(name), .service = s, .peer = p, .ratio = s / p, .goal = std::move(goal)};
}

// Starts what the runs need in `dir`, measures and prints the figures; 0 when every figure was
// measured.
int measure(const Options& options, const std::string& dir) {
  const std::string lite_stderr = dir + "/ydb-lite.stderr";
  auto lite = bench::Spawn(
      {YDB_LITE_BINARY, "--host", "127.0.0.1", "--port", "0", "--user",
       std::string(kUser) + ":" + kPassword, "--log-query-text", "--generate", "bench/page:1000",
       "--generate", fmt::format("bench/sales:{}", options.aggregate_rows)},
      {}, lite_stderr);
  if (!lite) return fail("cannot start ydb-lite");
  int lite_port = 0;
  if (auto line = lite->ReadLine(10min)) {
    std::sscanf(line->c_str(), "ydb-lite listening on 127.0.0.1:%d", &lite_port);
  }
  if (lite_port == 0) return fail("ydb-lite did not start; see its stderr");
  // The aggregate's second table: one segment for each value of the big table's `k`, under
  // column names of its own (the rule group's columns are not all qualified).
  std::string upsert = "UPSERT INTO `bench/segments` (segment_id, segment, weight) VALUES ";
  for (int id = 0; id < 1000; ++id) {
    upsert +=
        fmt::format("{}({}, 'segment-{}', {})", id == 0 ? "" : ", ", id, id % 20, id * 37 % 1000);
  }
  writeFile(dir + "/setup.sql",
            jsonString("CREATE TABLE `bench/segments` (segment_id Int32 NOT NULL, segment Utf8, "
                       "weight Int64, PRIMARY KEY (segment_id))") +
                "\n" + jsonString(upsert) + "\n");
  if (Load made = runJs(lite_port, 1, 1, dir + "/setup.sql"); !made.error.empty()) {
    return fail("cannot create the aggregate's second table: " + made.error);
  }

  auto key_file_kind = startKeyFileKind(dir);
  if (!key_file_kind) return fail("cannot start the file storage and discovery fakes");
  auto tls_lite = bench::Spawn(
      {YDB_LITE_BINARY, "--host", "127.0.0.1", "--port", "0", "--token", kIamToken, "--tls-cert",
       dir + "/tls.pem", "--tls-key", dir + "/tls.key", "--generate", "bench/page:1000"},
      {}, dir + "/ydb-lite-tls.stderr");
  int tls_lite_port = 0;
  if (tls_lite) {
    if (auto line = tls_lite->ReadLine(1min)) {
      std::sscanf(line->c_str(), "ydb-lite listening on 127.0.0.1:%d", &tls_lite_port);
    }
  }
  if (tls_lite_port == 0) return fail("ydb-lite over TLS did not start; see its stderr");

  bench::BoundPort refusing;
  auto service = bench::Service::Start(options.service, dir, refusing, key_file_kind->Settings());
  if (!service) return fail("the service did not start");
  const std::string service_url = fmt::format("http://127.0.0.1:{}", service->port());
  // The same service opening a driver for every request, as it did before it kept them.
  const std::string pool_off_dir = dir + "/pool-off";
  std::filesystem::create_directories(pool_off_dir);
  std::vector<std::string> pool_off_settings = key_file_kind->Settings();
  pool_off_settings.push_back("KORVANE_PLUGIN_YDB_YDB_POOL_IDLE_SECONDS=0");
  auto pool_off = bench::Service::Start(options.service, pool_off_dir, refusing, pool_off_settings);
  if (!pool_off) return fail("the service with pooling off did not start");
  const std::string pool_off_url = fmt::format("http://127.0.0.1:{}", pool_off->port());

  // The yardstick answers the small requests with the service's own bytes.
  const std::vector<std::pair<std::string, std::string>> small = {
      {"health_check", "/api/health-check"}, {"info", "/api/v1/info"}};
  std::string routes = "[";
  for (const auto& [name, path] : small) {
    auto answer = exchange(service->port(), "GET", path);
    if (!answer || answer->status != 200) return fail("GET " + path + " did not answer 200");
    if (routes.size() > 1) routes += ",";
    routes += fmt::format(R"({{"path":{},"content_type":{},"body":{}}})", jsonString(path),
                          jsonString(answer->content_type), jsonString(answer->body));
  }
  writeFile(dir + "/routes.json", routes + "]");
  auto go = bench::Spawn({options.yardstick, dir + "/routes.json"}, {}, dir + "/yardstick.stderr");
  int go_port = 0;
  if (go) {
    if (auto line = go->ReadLine(30s)) {
      std::sscanf(line->c_str(), "listening on 127.0.0.1:%d", &go_port);
    }
  }
  if (go_port == 0) return fail("the Go yardstick did not start; see its stderr in " + dir);
  const std::string go_url = fmt::format("http://127.0.0.1:{}", go_port);

  // The YDB requests: the body, and the texts the service sent for one of them.
  const std::string fields = connectFields(lite_port);
  const std::string aggregate_group = R"([
    {"table_name":["bench","sales"],
     "column":[{"name":"amount","as":"median_amount","fun":"MEDIAN"},
               {"name":"id","as":"n","fun":"COUNT"}],
     "filter":[{"name":"flag","action":"EQ","value":true},{"name":"price","action":"GT","value":10}]},
    {"table_name":["bench","segments"],"foreign_key":"segment_id","join_table":["bench","sales"],
     "join_column":"k","join_type":"INNER",
     "column":[{"name":"segment","fun":"GROUP"}],"group":["segment"],
     "filter":[{"name":"weight","action":"GT","value":100}],
     "sort":[{"name":"segment","direction":1}]}])";
  struct YdbRequest {
    std::string name, path, body;
    JsDescribe describe = JsDescribe::kNo;
    bool sdk = true;  // whether the JavaScript SDK does the same (the key-file kind: not measured)
  };
  const std::string get_rows_body = R"(,"query_fields":[{"name":"sql","value":)"
                                    R"("SELECT * FROM `bench/page`"}],"limit":10,"offset":0,)"
                                    R"("order_by":"id","sort_order":1})";
  const std::string key_file_fields = keyFileFields(tls_lite_port);
  const std::vector<YdbRequest> per_request = {
      {"get_rows", "/api/v1/get-rows", R"({"connect_fields":)" + fields + get_rows_body},
      {"check_connection", "/api/module/v1/check-connection",
       fmt::format(R"({{"connect_fields":{}}})", fields)},
      {"table_list", "/api/v1/table-list", fmt::format(R"({{"connect_fields":{}}})", fields),
       JsDescribe::kListed},
      {"key_file_get_rows", "/api/v1/get-rows",
       R"({"connect_fields":)" + key_file_fields + get_rows_body, JsDescribe::kNo, false},
      {"key_file_check_connection", "/api/module/v1/check-connection",
       fmt::format(R"({{"connect_fields":{}}})", key_file_fields), JsDescribe::kNo, false},
  };
  const YdbRequest aggregate{
      "aggregate", "/api/v1/aggregate",
      fmt::format(R"({{"connect_fields":{},"rule_group":{}}})", fields, aggregate_group)};
  std::vector<const YdbRequest*> captured;
  for (const YdbRequest& r : per_request) captured.push_back(&r);
  captured.push_back(&aggregate);
  for (const YdbRequest* r : captured) {
    writeFile(dir + "/" + r->name + ".json", r->body);
    if (!r->sdk) {
      auto answer = exchange(service->port(), "POST", r->path, r->body);
      if (!answer || answer->status != 200) {
        return fail(fmt::format("POST {}: {}", r->path, answer ? answer->body : "no answer"));
      }
      continue;
    }
    const size_t from = std::filesystem::file_size(lite_stderr);
    auto answer = exchange(service->port(), "POST", r->path, r->body);
    if (!answer || answer->status != 200) {
      return fail(fmt::format("POST {}: {}", r->path, answer ? answer->body : "no answer"));
    }
    if (r == &aggregate) std::printf("# aggregate answer: %s\n", answer->body.c_str());
    std::this_thread::sleep_for(100ms);  // ydb-lite's last line reaches its file
    if (saveQueryTexts(lite_stderr, from, dir + "/" + r->name + ".sql") == 0) {
      return fail("ydb-lite printed no query text for " + r->path);
    }
  }
  std::printf("# aggregate SQL: %s", readFile(dir + "/aggregate.sql").c_str());

  std::map<std::string, Series> service_series, peer_series, pool_off_series, kept_series;
  // One client at a time: warm, pooling off, the SDK's kept driver.
  std::map<std::string, std::array<Series, 3>> one_client;
  for (int round = 1; round <= options.rounds; ++round) {
    std::string line = fmt::format("# round {}:", round);
    for (const auto& [name, path] : small) {
      auto [s, g] = alternateWrk(service_url + path, go_url + path, 64, options.wrk_seconds);
      if (!s.error.empty() || !g.error.empty()) return fail(name + ": " + s.error + g.error);
      service_series[name].Add(s);
      peer_series[name].Add(g);
      line += fmt::format(" {} {:.0f}/{:.0f} req/s p99 {:.2f}/{:.2f} ms |", name, s.rps, g.rps,
                          s.p99_ms, g.p99_ms);
    }
    for (const YdbRequest& r : per_request) {
      const std::string body_file = dir + "/" + r.name + ".json";
      const std::string texts_file = dir + "/" + r.name + ".sql";
      Load warm = runWrk(service_url + r.path, 16, options.wrk_seconds, body_file);
      Load off = runWrk(pool_off_url + r.path, 16, options.wrk_seconds, body_file);
      Load js, kept, kept_one;
      if (r.sdk) {
        js = runJs(lite_port, 16, options.js_per_client, texts_file, JsDriver::kFresh, r.describe);
        kept = runJs(lite_port, 16, options.js_kept_per_client, texts_file, JsDriver::kKept,
                     r.describe);
        kept_one = runJs(lite_port, 1, options.js_kept_per_client * 4, texts_file, JsDriver::kKept,
                         r.describe);
      }
      Load warm_one = runWrk(service_url + r.path, 1, options.wrk_seconds, body_file);
      Load off_one = runWrk(pool_off_url + r.path, 1, options.wrk_seconds, body_file);
      for (const Load* l : {&warm, &off, &js, &kept, &warm_one, &off_one, &kept_one}) {
        if (!l->error.empty()) return fail(r.name + ": " + l->error);
      }
      service_series[r.name].Add(warm);
      pool_off_series[r.name].Add(off);
      peer_series[r.name].Add(js);
      kept_series[r.name].Add(kept);
      one_client[r.name][0].Add(warm_one);
      one_client[r.name][1].Add(off_one);
      one_client[r.name][2].Add(kept_one);
      line += fmt::format(
          " {} req/s warm/off/js/js-kept {:.0f}/{:.0f}/{:.0f}/{:.0f}, one client p50 "
          "warm/off/js-kept {:.2f}/{:.2f}/{:.2f} ms |",
          r.name, warm.rps, off.rps, js.rps, kept.rps, warm_one.p50_ms, off_one.p50_ms,
          kept_one.p50_ms);
    }
    for (int run = 0; run < options.aggregate_runs; ++run) {
      const auto started = Clock::now();
      auto answer = exchange(service->port(), "POST", aggregate.path, aggregate.body);
      const double ms = bench::Seconds(Clock::now() - started) * 1000;
      if (!answer || answer->status != 200) return fail("aggregate: no answer 200");
      Load js = runJs(lite_port, 1, 1, dir + "/aggregate.sql");
      if (!js.error.empty()) return fail("aggregate: " + js.error);
      service_series[aggregate.name].p50.push_back(ms);
      peer_series[aggregate.name].p50.push_back(js.p50_ms);
      line += fmt::format(" aggregate {:.0f}/{:.0f} ms", ms, js.p50_ms);
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }

  std::vector<Figure> figures;
  for (const auto& [name, path] : small) {
    figures.push_back(
        ratio(name + "_req_per_s_vs_go", service_series[name].rps, peer_series[name].rps, ">=1"));
    figures.push_back(
        ratio(name + "_p99_ms_vs_go", service_series[name].p99, peer_series[name].p99, "<=1"));
  }
  for (const YdbRequest& r : per_request) {
    // A new driver per request on both sides, then kept ones on both sides.
    const Series &off = pool_off_series[r.name], &js = peer_series[r.name];
    if (r.sdk) {
      figures.push_back(ratio(r.name + "_req_per_s_vs_js_sdk", off.rps, js.rps, ">=2"));
      figures.push_back(ratio(r.name + "_p50_ms_vs_js_sdk", off.p50, js.p50, "-"));
      figures.push_back(ratio(r.name + "_p99_ms_vs_js_sdk", off.p99, js.p99, "-"));
    }
    const Series &warm = service_series[r.name], &kept = kept_series[r.name];
    figures.push_back(ratio(r.name + "_warm_req_per_s_vs_pool_off", warm.rps, off.rps, "-"));
    if (r.sdk) {
      figures.push_back(
          ratio(r.name + "_warm_req_per_s_vs_js_kept_driver", warm.rps, kept.rps, "-"));
    }
    const auto& [warm_one, off_one, kept_one] = one_client[r.name];
    figures.push_back(
        ratio(r.name + "_warm_p50_ms_vs_pool_off", warm_one.p50, off_one.p50, "<=0.25"));
    if (r.sdk) {
      figures.push_back(
          ratio(r.name + "_warm_p50_ms_vs_js_kept_driver", warm_one.p50, kept_one.p50, "<=1.5"));
    }
  }
  figures.push_back(ratio("aggregate_ms_vs_js_sdk", service_series[aggregate.name].p50,
                          peer_series[aggregate.name].p50, "<=1.2"));
  std::printf(
      "# median of %d rounds; wrk %d s per side (small requests: in 1 s slices, "
      "alternating); aggregate over %lld rows\n",
      options.rounds, options.wrk_seconds, static_cast<long long>(options.aggregate_rows));
  bench::PrintFigureHeader();
  for (const Figure& f : figures) bench::PrintFigure(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
      options.wrk_seconds = 1;
      options.aggregate_rows = 10'000;
      options.js_per_client = 2;
      options.js_kept_per_client = 8;
      options.aggregate_runs = 1;
    } else if (arg == "--rounds" && i + 1 < argc) {
      options.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--service" && i + 1 < argc) {
      options.service = argv[++i];
    } else if (arg == "--yardstick" && i + 1 < argc) {
      options.yardstick = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: request_bench [--quick] [--rounds N] [--service PATH] "
                   "[--yardstick PATH]\n");
      return 2;
    }
  }

  return bench::RunInTempDir("request_bench",
                             [&](const std::string& dir) { return measure(options, dir); });
}
