// The streamed load end to end: ydb-lite serves a generated 10-column table, the real service
// binary streams it through POST /api/v1/load-data, and the figures are set against the official
// YDB JavaScript SDK reading the same table into the same records, and against our own client
// reading it without writing any JSON, and against the parse floor: the same result parts, as
// ydb-lite serializes them, decoded by protobuf alone (no network, no gRPC, no JSON), which is the
// least any reader of the stream must spend. Rounds alternate between the readers;
// every figure is the median of the rounds. Then the service's memory: its peak over idle in a
// load at the usual limit, at limit 0 (one record of every row) and at a limit of a million, and
// in a row preview of the whole table, set against the size of the answer. Figures only: nothing
// is asserted, nothing fails on a slow machine.
//
// Usage: load_bench [--quick] [--rows N] [--rounds N] [--limit N] [--rss-10m]
//                   [--service PATH] [--against PATH]... [--no-sdk] [--no-memory]
//   --quick      small tables, for a smoke run
//   --rss-10m    also measure the service's peak memory over a 10,000,000-row load (generating
//                the table and streaming it take minutes)
//   --service    the service binary to measure (default: the one this build made)
//   --against    another service binary, loaded in the same rounds: its medians are printed as
//                comments, for before/after figures of a change; the first one is also the peer
//                of the row preview's time
//   --no-sdk, --no-memory  leave out the JavaScript reader, the memory loads
//
// The last lines are a table, one figure per line, fields separated by spaces:
//   name service peer ratio goal ok
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "bench/common/bench_process.h"
#include "protos/ydb_query.pb.h"
#include "tools/ydb-lite/engine.h"
#include "ydb/driver.h"
#include "ydb/query.h"

namespace {

using namespace std::chrono_literals;
using bench::BoundPort;
using bench::Clock;
using bench::Figure;
using bench::Service;

constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-secret";
constexpr const char* kTable = "bench/big";
constexpr const char* kHugeTable = "bench/huge";

struct Options {
  int64_t rows = 1'000'000;
  int64_t rss_rows = 1'000'000;
  int64_t rss_big_rows = 0;  // 0: not measured
  int rounds = 3;
  int64_t limit = 1000;
  std::string service = SERVICE_BINARY;
  std::vector<std::string> against;  // other service binaries, loaded in the same rounds
  bool sdk = true;
  bool memory = true;
  std::string self;  // this program, which reads through the client in a child of its own
};

// Counts the records and rows of a load stream as it passes, without keeping it: a record starts
// with {"data":, a row of the generated table with {"amount": (keys are in byte order), and a
// stream that ended well closes with the complete record.
class RecordCounter {
 public:
  void Feed(std::string_view data) {
    window_.append(data);
    count(kRecord, records_);
    count(kRow, rows_);
    count(kError, errors_);
    const size_t keep = std::min(window_.size(), kCarry);
    window_.erase(0, window_.size() - keep);
    carry_ = keep;
  }
  int64_t records() const { return records_; }
  int64_t rows() const { return rows_; }
  int64_t errors() const { return errors_; }
  bool EndedComplete() const { return window_.ends_with(kComplete); }

 private:
  static constexpr std::string_view kRecord = R"({"data":)";
  static constexpr std::string_view kRow = R"({"amount":)";
  static constexpr std::string_view kError = R"("error":"")";
  static constexpr std::string_view kComplete = R"("complete":true,"error":""})";
  static constexpr size_t kCarry = kComplete.size();

  // Matches that end inside the carried tail were counted with the previous piece.
  void count(std::string_view marker, int64_t& n) const {
    const std::string_view text(window_);
    for (size_t at = text.find(marker); at != std::string_view::npos;
         at = text.find(marker, at + 1)) {
      if (at + marker.size() > carry_) ++n;
    }
  }

  std::string window_;
  size_t carry_ = 0;
  int64_t records_ = 0, rows_ = 0, errors_ = 0;
};

// Whether a stream of `rows` rows in chunks of `limit` was whole: one record per full chunk plus
// the complete one, none of them an error.
std::string checkStream(const RecordCounter& c, int64_t rows, int64_t limit) {
  const int64_t records = limit > 0 ? rows / limit + 1 : 1;
  if (c.rows() != rows || c.records() != records || c.errors() != records || !c.EndedComplete()) {
    return fmt::format("{} records ({} without error), {} rows, {}; expected {} records, {} rows",
                       c.records(), c.errors(), c.rows(),
                       c.EndedComplete() ? "complete" : "not complete", records, rows);
  }
  return {};
}

// Decodes a chunked HTTP body as it arrives.
class Dechunker {
 public:
  // Feeds bytes; body bytes go to `sink`. False on malformed framing.
  template <class Sink>
  bool Feed(std::string_view in, Sink&& sink) {
    while (!in.empty()) {
      if (left_ > 0) {
        const size_t n = std::min<size_t>(left_, in.size());
        sink(in.substr(0, n));
        in.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) skip_crlf_ = 2;
        continue;
      }
      if (skip_crlf_ > 0) {
        in.remove_prefix(1);
        --skip_crlf_;
        continue;
      }
      if (done_) return true;
      const size_t nl = in.find('\n');
      line_.append(in.substr(0, nl));
      if (nl == std::string_view::npos) return true;
      in.remove_prefix(nl + 1);
      const size_t size = std::strtoull(line_.c_str(), nullptr, 16);
      line_.clear();
      if (size == 0) done_ = true;
      left_ = size;
    }
    return true;
  }
  bool done() const { return done_; }

 private:
  size_t left_ = 0;
  int skip_crlf_ = 0;
  bool done_ = false;
  std::string line_;
};

struct Reading {
  double seconds = 0;
  double cpu = 0;  // of the reader's process
  std::string error;
};

// The body of a load (or, with `page`, of a row preview of every row) of the whole table.
std::string requestBody(int lite_port, const std::string& table, int64_t limit, bool page = false) {
  return fmt::format(
      R"({{"connect_fields":[{{"name":"host","value":"127.0.0.1"}},)"
      R"({{"name":"port","value":"{}"}},{{"name":"database","value":"/local"}},)"
      R"({{"name":"login","value":"{}"}},{{"name":"password","value":"{}"}},)"
      R"({{"name":"file","value":""}}],)"
      R"("query_fields":[{{"name":"sql","value":"SELECT * FROM `{}`"}}],"limit":{}{}}})",
      lite_port, kUser, kPassword, table, limit,
      page ? R"(,"offset":0,"order_by":"","sort_order":0)" : "");
}

// POSTs `body` to `target` with Connection: close and hands the answer's body to `sink` as it
// arrives (chunked or not). An error text when the exchange or the framing fails.
template <class Sink>
std::string exchange(int service_port, std::string_view target, const std::string& body,
                     Sink&& sink) {
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      target, body.size(), body);
  const int fd = bench::ConnectLoopback(service_port);
  if (fd < 0) return "cannot connect to the service";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return "cannot send the request";
  }
  std::vector<char> buffer(256 * 1024);
  std::string head;
  std::string error;
  bool in_body = false;
  bool chunked = false;
  Dechunker dechunker;
  // A body without chunks ends when the connection closes.
  const auto feed = [&](std::string_view got) {
    if (!chunked) {
      sink(got);
      return true;
    }
    return dechunker.Feed(got, sink);
  };
  for (;;) {
    const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    std::string_view got(buffer.data(), static_cast<size_t>(n));
    if (!in_body) {
      head.append(got);
      const size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      if (!head.starts_with("HTTP/1.1 200")) {
        error = "answer: " + head.substr(0, head.find('\r'));
        break;
      }
      in_body = true;
      chunked = head.substr(0, end).find("Transfer-Encoding: chunked") != std::string::npos;
      got = std::string_view(head).substr(end + 4);
      if (!feed(got)) break;
      head.clear();
      continue;
    }
    if (!feed(got)) break;
    if (chunked && dechunker.done()) break;
  }
  close(fd);
  if (error.empty() && chunked && !dechunker.done()) error = "the answer did not end";
  return error;
}

// POST /api/v1/load-data, reading the whole stream.
Reading loadThroughService(int service_port, pid_t service_pid, int lite_port,
                           const std::string& table, int64_t rows, int64_t limit) {
  Reading reading;
  RecordCounter counter;
  const double cpu_before = bench::CpuSeconds(service_pid);
  const auto started = Clock::now();
  reading.error = exchange(service_port, "/api/v1/load-data", requestBody(lite_port, table, limit),
                           [&counter](std::string_view data) { counter.Feed(data); });
  reading.seconds = bench::Seconds(Clock::now() - started);
  reading.cpu = bench::CpuSeconds(service_pid) - cpu_before;
  if (reading.error.empty()) reading.error = checkStream(counter, rows, limit);
  return reading;
}

// POST /api/v1/get-rows of every row of the table, counting the answer's bytes.
Reading pageThroughService(int service_port, int lite_port, const std::string& table,
                           size_t* answer_bytes) {
  Reading reading;
  *answer_bytes = 0;
  const auto started = Clock::now();
  reading.error =
      exchange(service_port, "/api/v1/get-rows", requestBody(lite_port, table, 0, /*page=*/true),
               [answer_bytes](std::string_view data) { *answer_bytes += data.size(); });
  reading.seconds = bench::Seconds(Clock::now() - started);
  return reading;
}

// The JavaScript SDK's reader: it reports its own time and CPU around the read.
Reading loadThroughSdk(int lite_port, int64_t rows, int64_t limit, const std::string& out_path) {
  const std::string command =
      fmt::format("TZ=UTC {} {} grpc://127.0.0.1:{} {} {} {} {} {}", NODE_BINARY, JS_LOADER,
                  lite_port, kTable, kUser, kPassword, limit, out_path);
  FILE* js = popen(command.c_str(), "r");
  if (js == nullptr) return {.error = "cannot start node"};
  Reading reading;
  long long js_rows = -1;
  char line[512];
  while (std::fgets(line, sizeof line, js) != nullptr) {
    std::sscanf(line, "rows=%lld seconds=%lf cpu_seconds=%lf", &js_rows, &reading.seconds,
                &reading.cpu);
  }
  const int status = pclose(js);
  if (status != 0 || js_rows < 0) return {.error = fmt::format("node failed ({})", status)};
  // The file must hold the same records the service sends.
  RecordCounter counter;
  std::ifstream file(out_path, std::ios::binary);
  std::vector<char> buffer(1 << 20);
  while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
         file.gcount() > 0) {
    counter.Feed(std::string_view(buffer.data(), static_cast<size_t>(file.gcount())));
  }
  std::filesystem::remove(out_path);
  reading.error = checkStream(counter, rows, limit);
  return reading;
}

// Our client alone: every row read and decoded, no JSON. CPU is this process's own, from the
// first call to the last row.
Reading readWithClient(int lite_port, int64_t rows) {
  const base::Context ctx = base::Context::Background();
  auto driver =
      ydb::Driver::Open(ctx, fmt::format("grpc://127.0.0.1:{}/?database=%2Flocal", lite_port),
                        {ydb::WithRetriesDisabled(), ydb::WithSingleConnection(),
                         ydb::WithStaticCredentials(kUser, kPassword)});
  if (!driver) return {.error = driver.error().Text()};
  Reading reading;
  int64_t read = 0;
  const double cpu_before = bench::SelfCpuSeconds();
  const auto started = Clock::now();
  base::Error err = (*driver)->Query().Do(ctx, [&](const base::Context& c, ydb::QuerySession& s) {
    read = 0;
    auto result = s.Execute(c, std::string("SELECT * FROM `") + kTable + "`");
    if (!result) return result.error();
    for (;;) {
      auto more_sets = (*result)->NextResultSet();
      if (!more_sets) return more_sets.error();
      if (!*more_sets) return base::Error();
      for (;;) {
        auto more = (*result)->NextRow();
        if (!more) return more.error();
        if (!*more) break;
        ++read;
      }
    }
  });
  reading.seconds = bench::Seconds(Clock::now() - started);
  reading.cpu = bench::SelfCpuSeconds() - cpu_before;
  (void)(*driver)->Close(ctx);
  if (err)
    reading.error = err.Text();
  else if (read != rows)
    reading.error = fmt::format("{} rows, expected {}", read, rows);
  return reading;
}

// The same read in a process of its own, as the JavaScript reader runs: the figure does not
// depend on what gRPC in this process went through before (the service loads, the fork for
// node), which was seen to change the client's CPU per row fourfold.
Reading readWithClientProcess(const char* self, int lite_port, int64_t rows) {
  FILE* child =
      popen(fmt::format("{} --read-with-client {} {}", self, lite_port, rows).c_str(), "r");
  if (child == nullptr) return {.error = "cannot start the client reader"};
  Reading reading;
  char line[512];
  std::string error = "the client reader printed nothing";
  while (std::fgets(line, sizeof line, child) != nullptr) {
    if (std::sscanf(line, "seconds=%lf cpu_seconds=%lf", &reading.seconds, &reading.cpu) == 2) {
      error.clear();
    } else {
      error = line;
    }
  }
  const int status = pclose(child);
  reading.error =
      status != 0 && error.empty() ? fmt::format("client reader failed ({})", status) : error;
  return reading;
}

constexpr const char* kUsage =
    "usage: load_bench [--quick] [--rows N] [--rounds N] [--limit N] [--rss-10m]\n"
    "                  [--service PATH] [--against PATH]... [--no-sdk] [--no-memory]\n";

int fail(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  return 1;
}

// The service's idle and peak resident memory over one load of `rows` rows, in a fresh process.
// The figure of the usual limit keeps its plain name; others name their limit.
std::optional<Figure> peakMemory(const std::string& binary, const std::string& dir,
                                 const BoundPort& refusing, int lite_port, const std::string& table,
                                 int64_t rows, int64_t limit, bool usual_limit) {
  auto service = Service::Start(binary, dir, refusing);
  if (!service) return std::nullopt;
  std::this_thread::sleep_for(500ms);
  const double idle = bench::StatusMiB(service->pid(), "VmRSS");
  Reading r = loadThroughService(service->port(), service->pid(), lite_port, table, rows, limit);
  if (!r.error.empty()) {
    std::fprintf(stderr, "load_bench: memory load of %lld rows: %s\n", static_cast<long long>(rows),
                 r.error.c_str());
    return std::nullopt;
  }
  const double peak = bench::StatusMiB(service->pid(), "VmHWM");
  std::printf("# memory: %lld rows, limit %lld, in %.2f s, idle %.1f MiB, peak %.1f MiB\n",
              static_cast<long long>(rows), static_cast<long long>(limit), r.seconds, idle, peak);
  return Figure{.name = usual_limit
                            ? fmt::format("peak_rss_over_idle_mib_{}_rows", rows)
                            : fmt::format("peak_rss_over_idle_mib_{}_rows_limit_{}", rows, limit),
                .service = peak,
                .peer = idle,
                .ratio = peak - idle,
                .goal = "<=64"};
}

// A row preview of every row of the table in a fresh process of `binary`: its time, and its
// answer's size beside the service's peak resident memory over idle.
struct PageMemory {
  double seconds = 0;
  double answer_mib = 0;
  double peak_over_idle_mib = 0;
};
std::optional<PageMemory> pageMemory(const std::string& binary, const std::string& dir,
                                     const BoundPort& refusing, int lite_port,
                                     const std::string& table) {
  auto service = Service::Start(binary, dir, refusing);
  if (!service) return std::nullopt;
  std::this_thread::sleep_for(500ms);
  const double idle = bench::StatusMiB(service->pid(), "VmRSS");
  size_t bytes = 0;
  Reading r = pageThroughService(service->port(), lite_port, table, &bytes);
  if (!r.error.empty()) {
    std::fprintf(stderr, "load_bench: row preview of %s: %s\n", table.c_str(), r.error.c_str());
    return std::nullopt;
  }
  PageMemory m{.seconds = r.seconds,
               .answer_mib = static_cast<double>(bytes) / (1 << 20),
               .peak_over_idle_mib = bench::StatusMiB(service->pid(), "VmHWM") - idle};
  std::printf("# row preview of %s (%s): %.2f s, answer %.1f MiB, peak over idle %.1f MiB\n",
              table.c_str(), binary.c_str(), m.seconds, m.answer_mib, m.peak_over_idle_mib);
  return m;
}

// The result parts of `SELECT * FROM kTable` as ydb-lite streams them (its generator, its default
// part size), each serialized as it goes on the wire.
class WireParts final : public tools::ydb_lite::ResultSink {
 public:
  bool OnPart(int64_t index, Ydb::ResultSet&& set) override {
    Ydb::Query::ExecuteQueryResponsePart part;
    part.set_status(Ydb::StatusIds::SUCCESS);
    part.set_result_set_index(index);
    *part.mutable_result_set() = std::move(set);
    parts.push_back(part.SerializeAsString());
    return true;
  }
  std::vector<std::string> parts;
};

struct ParseFloor {
  double cpu_per_mrow = 0;
  std::string error;
};

// CPU seconds per million rows to decode the parts of a `rows`-row table into an arena reset for
// each part, as the client reads them, touching every value; the best of `repeats`.
ParseFloor parseFloor(int64_t rows, int repeats) {
  std::string error;
  auto engine = tools::ydb_lite::Engine::Open(":memory:", "/local", &error);
  if (!engine) return {.error = "engine: " + error};
  if (auto failure = engine->GenerateLargeTable(kTable, rows)) return {.error = failure->message};
  WireParts wire;
  constexpr int64_t kRowsPerPart = 1000;  // ydb-lite's default
  if (auto failure =
          engine->Execute(std::string("SELECT * FROM `") + kTable + "`", {}, wire, kRowsPerPart)) {
    return {.error = failure->message};
  }
  google::protobuf::ArenaOptions arena_options;
  arena_options.start_block_size = 64 << 10;
  arena_options.max_block_size = 1 << 20;
  google::protobuf::Arena arena(arena_options);
  double best = 0;
  for (int i = 0; i < repeats; ++i) {
    int64_t read = 0;
    size_t touched = 0;
    const double before = bench::SelfCpuSeconds();
    for (const std::string& bytes : wire.parts) {
      arena.Reset();
      auto* part =
          google::protobuf::Arena::CreateMessage<Ydb::Query::ExecuteQueryResponsePart>(&arena);
      if (!part->ParseFromString(bytes)) return {.error = "a part does not parse"};
      for (const auto& row : part->result_set().rows()) {
        ++read;
        for (const auto& item : row.items()) {
          touched += item.value_case() == Ydb::Value::kTextValue
                         ? item.text_value().size()
                         : static_cast<size_t>(item.value_case());
        }
      }
    }
    const double cpu = bench::SelfCpuSeconds() - before;
    if (read != rows) return {.error = fmt::format("{} rows decoded, expected {}", read, rows)};
    if (touched == 0) return {.error = "no value decoded"};
    best = i == 0 ? cpu : std::min(best, cpu);
  }
  return {.cpu_per_mrow = best / (static_cast<double>(rows) / 1e6)};
}

// Starts what the runs need in `dir`, measures and prints the figures; 0 when every figure was
// measured.
int measure(const Options& options, const std::string& dir) {
  const auto generate_started = Clock::now();
  std::vector<std::string> lite_args = {YDB_LITE_BINARY,
                                        "--host",
                                        "127.0.0.1",
                                        "--port",
                                        "0",
                                        "--user",
                                        std::string(kUser) + ":" + kPassword,
                                        "--generate",
                                        fmt::format("{}:{}", kTable, options.rows)};
  if (options.rss_big_rows > 0) {
    lite_args.push_back("--generate");
    lite_args.push_back(fmt::format("{}:{}", kHugeTable, options.rss_big_rows));
  }
  auto lite = bench::Spawn(lite_args, {}, dir + "/ydb-lite.stderr");
  if (!lite) return fail("cannot start ydb-lite");
  int lite_port = 0;
  // "ydb-lite listening on 127.0.0.1:<port>", once the tables are generated.
  if (auto line = lite->ReadLine(30min)) {
    std::sscanf(line->c_str(), "ydb-lite listening on 127.0.0.1:%d", &lite_port);
  }
  if (lite_port == 0) return fail("ydb-lite did not start; see its stderr");
  std::printf("# ydb-lite: %lld rows x 10 columns generated in %.1f s\n",
              static_cast<long long>(options.rows + options.rss_big_rows),
              bench::Seconds(Clock::now() - generate_started));

  BoundPort refusing;
  // The service under test first, then those it is compared with, each its own process.
  std::vector<std::string> binaries = {options.service};
  binaries.insert(binaries.end(), options.against.begin(), options.against.end());
  std::vector<std::unique_ptr<Service>> services;
  for (const std::string& binary : binaries) {
    services.push_back(Service::Start(binary, dir, refusing));
    if (!services.back()) return fail(binary + " did not start; see " + dir + "/service.stderr");
    // A first load warms the service and ydb-lite up; it is not counted.
    Reading warm = loadThroughService(services.back()->port(), services.back()->pid(), lite_port,
                                      kTable, options.rows, options.limit);
    if (!warm.error.empty()) return fail("service load: " + warm.error);
  }

  const double mrows = static_cast<double>(options.rows) / 1e6;
  std::vector<std::vector<double>> svc_rate(services.size()), svc_cpu(services.size());
  std::vector<double> js_rate, js_cpu, plain_cpu;
  for (int round = 1; round <= options.rounds; ++round) {
    std::string line = fmt::format("# round {}:", round);
    for (size_t i = 0; i < services.size(); ++i) {
      Reading s = loadThroughService(services[i]->port(), services[i]->pid(), lite_port, kTable,
                                     options.rows, options.limit);
      if (!s.error.empty()) return fail("service load: " + s.error);
      line += fmt::format(" service{} {:.2f} s cpu {:.2f} s |", i == 0 ? "" : std::to_string(i),
                          s.seconds, s.cpu);
      svc_rate[i].push_back(static_cast<double>(options.rows) / s.seconds);
      svc_cpu[i].push_back(s.cpu / mrows);
    }
    if (options.sdk) {
      Reading js = loadThroughSdk(lite_port, options.rows, options.limit, dir + "/sdk.ndjson");
      if (!js.error.empty()) return fail("JavaScript SDK load: " + js.error);
      line += fmt::format(" js sdk {:.2f} s cpu {:.2f} s |", js.seconds, js.cpu);
      js_rate.push_back(static_cast<double>(options.rows) / js.seconds);
      js_cpu.push_back(js.cpu / mrows);
    }
    Reading plain = readWithClientProcess(options.self.c_str(), lite_port, options.rows);
    if (!plain.error.empty()) return fail("client read: " + plain.error);
    line += fmt::format(" client {:.2f} s cpu {:.2f} s", plain.seconds, plain.cpu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    plain_cpu.push_back(plain.cpu / mrows);
  }
  services.clear();
  for (size_t i = 1; i < binaries.size(); ++i) {
    std::printf("# against %s: %.0f rows/s, %.3f cpu s per million rows (service: %.0f, %.3f)\n",
                binaries[i].c_str(), bench::Median(svc_rate[i]), bench::Median(svc_cpu[i]),
                bench::Median(svc_rate[0]), bench::Median(svc_cpu[0]));
  }

  std::vector<Figure> figures;
  const double rate = bench::Median(svc_rate[0]), cpu = bench::Median(svc_cpu[0]);
  const double sdk_rate = options.sdk ? bench::Median(js_rate) : 0,
               sdk_cpu = options.sdk ? bench::Median(js_cpu) : 0;
  // A figure whose ratio is service / peer.
  auto ratio = [](std::string name, double service, double peer, std::string goal,
                  bool measured = true) {
    return Figure{.name = std::move(name),
                  .service = service,
                  .peer = peer,
                  .ratio = service / peer,
                  .goal = std::move(goal),
                  .measured = measured,
                  .note = "skipped(--no-sdk)"};
  };
  figures.push_back(ratio("rows_per_s_vs_js_sdk", rate, sdk_rate, ">=5", options.sdk));
  figures.push_back(ratio("cpu_s_per_mrow_vs_js_sdk", cpu, sdk_cpu, "<=0.2", options.sdk));
  figures.push_back(ratio("cpu_s_per_mrow_vs_client_floor", cpu, bench::Median(plain_cpu), "<=2"));
  {
    const ParseFloor floor = parseFloor(options.rows, options.rounds);
    if (!floor.error.empty()) return fail("parse floor: " + floor.error);
    std::printf("# parse floor: %.3f cpu s per million rows; our client reads at %.3f\n",
                floor.cpu_per_mrow, bench::Median(plain_cpu));
    figures.push_back(ratio("cpu_s_per_mrow_vs_parse_floor", cpu, floor.cpu_per_mrow, "<=2"));
  }
  // Memory holds a result part whatever the limit: the usual one, every row in one record, and
  // records of a million rows.
  const std::array<int64_t, 3> memory_limits = {options.limit, 0, 1'000'000};
  for (auto [table, rows] :
       {std::pair{kTable, options.rss_rows}, std::pair{kHugeTable, options.rss_big_rows}}) {
    for (const int64_t limit : memory_limits) {
      const bool usual = limit == options.limit;
      if (rows == 0 || !options.memory) {
        const int64_t named = rows == 0 ? 10'000'000 : rows;
        figures.push_back(
            {.name = usual ? fmt::format("peak_rss_over_idle_mib_{}_rows", named)
                           : fmt::format("peak_rss_over_idle_mib_{}_rows_limit_{}", named, limit),
             .goal = "<=64",
             .measured = false,
             .note = options.memory ? "skipped(--rss-10m)" : "skipped(--no-memory)"});
        continue;
      }
      auto figure =
          peakMemory(options.service, dir, refusing, lite_port, table, rows, limit, usual);
      if (!figure) return fail(fmt::format("memory over {} rows not measured", rows));
      figures.push_back(*figure);
    }
  }
  // The row preview holds its answer, which the client asked for whole, and little more.
  if (options.memory) {
    auto page = pageMemory(options.service, dir, refusing, lite_port, kTable);
    if (!page) return fail("row preview not measured");
    figures.push_back(
        {.name = fmt::format("page_peak_rss_over_idle_per_answer_{}_rows", options.rss_rows),
         .service = page->peak_over_idle_mib,
         .peer = page->answer_mib,
         .ratio = page->peak_over_idle_mib / page->answer_mib,
         .goal = "<=1.5"});
    std::optional<PageMemory> before;
    if (!options.against.empty()) {
      before = pageMemory(options.against.front(), dir, refusing, lite_port, kTable);
    }
    figures.push_back({.name = fmt::format("page_seconds_{}_rows_vs_against", options.rss_rows),
                       .service = page->seconds,
                       .peer = before ? before->seconds : 0,
                       .ratio = before ? page->seconds / before->seconds : 0,
                       .goal = "<=1",
                       .measured = before.has_value(),
                       .note = "skipped(no --against)"});
  }

  std::printf(
      "# median of %d rounds, %lld rows, limit %lld; service = ruzovezu-vod, peer = the "
      "figure it is held against\n",
      options.rounds, static_cast<long long>(options.rows), static_cast<long long>(options.limit));
  bench::PrintFigureHeader();
  for (const Figure& f : figures) bench::PrintFigure(f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The child of readWithClientProcess.
  if (argc == 4 && std::string_view(argv[1]) == "--read-with-client") {
    Reading r = readWithClient(std::atoi(argv[2]), std::atoll(argv[3]));
    if (!r.error.empty()) {
      std::printf("%s\n", r.error.c_str());
      return 1;
    }
    std::printf("seconds=%.3f cpu_seconds=%.3f\n", r.seconds, r.cpu);
    return 0;
  }
  Options options{.self = argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto number = [&](int64_t& out) {
      if (i + 1 < argc) out = std::atoll(argv[++i]);
    };
    if (arg == "--quick") {
      options.rows = 20'000;
      options.rss_rows = 20'000;
      options.rss_big_rows = 100'000;
    } else if (arg == "--rss-10m") {
      options.rss_big_rows = 10'000'000;
    } else if (arg == "--rows") {
      number(options.rows);
      options.rss_rows = options.rows;
    } else if (arg == "--limit") {
      number(options.limit);
    } else if (arg == "--rounds") {
      int64_t rounds = options.rounds;
      number(rounds);
      options.rounds = static_cast<int>(std::max<int64_t>(1, rounds));
    } else if (arg == "--service" && i + 1 < argc) {
      options.service = argv[++i];
    } else if (arg == "--against" && i + 1 < argc) {
      options.against.push_back(argv[++i]);
    } else if (arg == "--no-sdk") {
      options.sdk = false;
    } else if (arg == "--no-memory") {
      options.memory = false;
    } else {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }

  return bench::RunInTempDir("load_bench",
                             [&](const std::string& dir) { return measure(options, dir); });
}
