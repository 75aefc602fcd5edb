// Streams a generated 1,000,000-row, 10-column table out of ydb-lite and prints the rate at which
// a plain C++ gRPC reader receives it and the rate at which the official YDB JavaScript SDK
// reads it. Figures only: nothing is asserted.
//
// Usage: ydb_lite_bench [rows]  (paths of ydb-lite, node and the JS reader are built in)
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/proc_stat.h"
#include "tests/testing/ydb_lite_process.h"
#include "ydb_auth_v1.grpc.pb.h"
#include "ydb_query_v1.grpc.pb.h"

namespace {

// The server is started with these credentials through --user, and both readers log in with them,
// so one definition keeps the three in step.
constexpr const char* kUser = "bench";
constexpr const char* kPassword = "bench-secret";
constexpr const char* kTable = "bench/big";

// The server's user and system CPU time so far, in seconds (0 when /proc cannot tell).
double cpuSeconds(pid_t pid) {
  auto stat = base::ReadProcStat(pid);
  return stat ? stat->cpu_seconds : 0;
}

// Returns the number of rows received, or -1 when the login, the session creation or the first
// read of the attach stream fails; in those cases `seconds` and `server_cpu` keep the caller's
// values. Only the query itself is timed, not the set-up before it or the session removal after
// it.
int64_t readWithGrpc(int port, double* seconds, double* server_cpu, pid_t server_pid) {
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto auth = Ydb::Auth::V1::AuthService::NewStub(channel);
  auto query = Ydb::Query::V1::QueryService::NewStub(channel);
  grpc::ClientContext login_context;
  Ydb::Auth::LoginRequest login;
  login.set_user(kUser);
  login.set_password(kPassword);
  Ydb::Auth::LoginResponse login_response;
  if (!auth->Login(&login_context, login, &login_response).ok()) return -1;
  // The login result travels as a packed Any inside the operation, so it has to be unpacked before
  // the token can be read.
  Ydb::Auth::LoginResult token;
  login_response.operation().result().UnpackTo(&token);
  // A gRPC ClientContext serves a single call, so each call after the login gets a fresh one
  // carrying the database and the token. The caller holds the pointer and must keep it alive until
  // its call ends.
  auto context = [&] {
    auto c = std::make_unique<grpc::ClientContext>();
    c->AddMetadata("x-ydb-database", "/local");
    c->AddMetadata("x-ydb-auth-ticket", token.token());
    return c;
  };
  auto create_context = context();
  Ydb::Query::CreateSessionResponse session;
  if (!query->CreateSession(create_context.get(), {}, &session).ok()) return -1;
  auto attach_context = context();
  Ydb::Query::AttachSessionRequest attach;
  attach.set_session_id(session.session_id());
  // This stream stays open beside the query for as long as the session is used. Waiting for its
  // first state makes sure the server has answered the attach before the query is sent.
  auto states = query->AttachSession(attach_context.get(), attach);
  Ydb::Query::SessionState state;
  if (!states->Read(&state)) return -1;

  Ydb::Query::ExecuteQueryRequest request;
  request.set_session_id(session.session_id());
  request.set_exec_mode(Ydb::Query::EXEC_MODE_EXECUTE);
  // The backticks are needed because the table name contains a slash.
  request.mutable_query_content()->set_text(std::string("SELECT * FROM `") + kTable + "`");
  const double cpu_before = cpuSeconds(server_pid);
  const auto started = std::chrono::steady_clock::now();
  auto execute_context = context();
  auto reader = query->ExecuteQuery(execute_context.get(), request);
  Ydb::Query::ExecuteQueryResponsePart part;
  // The result arrives in parts, each with a slice of the rows, so the total is the sum of their
  // sizes. Read returns false once the stream ends.
  int64_t rows = 0;
  while (reader->Read(&part)) rows += part.result_set().rows_size();
  reader->Finish();
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  *server_cpu = cpuSeconds(server_pid) - cpu_before;

  auto delete_context = context();
  Ydb::Query::DeleteSessionRequest remove;
  remove.set_session_id(session.session_id());
  Ydb::Query::DeleteSessionResponse removed;
  query->DeleteSession(delete_context.get(), remove, &removed);
  // The attach stream is still open here, and Finish would wait for the server to end it;
  // cancelling first lets Finish return.
  attach_context->TryCancel();
  states->Finish();
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  // The load time covers starting the process as well as generating the table.
  const auto load_started = std::chrono::steady_clock::now();
  // ydb-lite reports its port once the table is generated.
  auto lite = tests::testing::YdbLiteProcess::Start(
      {"--user", std::string(kUser) + ":" + kPassword, "--generate",
       std::string(kTable) + ":" + std::to_string(rows)},
      std::chrono::minutes(30));
  if (!lite) {
    std::fprintf(stderr, "ydb_lite_bench: %s\n", lite.error().Text().c_str());
    return 1;
  }
  const auto& server = **lite;
  const double load_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - load_started).count();
  std::printf("generated %lld rows x 10 columns in %.2f s\n", static_cast<long long>(rows),
              load_seconds);

  // Each round opens its own channel and session against the same server, so the two lines show
  // how much the rate varies between runs.
  for (int round = 1; round <= 2; ++round) {
    double seconds = 0, cpu = 0;
    int64_t read = readWithGrpc(server.port(), &seconds, &cpu, server.pid());
    std::printf(
        "ydb-lite -> C++ gRPC reader, round %d: %lld rows in %.2f s = %.0f rows/s "
        "(ydb-lite CPU %.2f s)\n",
        round, static_cast<long long>(read), seconds, static_cast<double>(read) / seconds, cpu);
  }
  // Output to a file or pipe is fully buffered; flushing shows the C++ figures before the node run
  // starts.
  std::fflush(stdout);

  // Taken before node starts, so the server CPU printed for the SDK includes its login and session
  // calls, unlike the C++ figure.
  const double cpu_before = cpuSeconds(server.pid());
  std::string command = std::string(NODE_BINARY) + " " + JS_READER +
                        " grpc://127.0.0.1:" + std::to_string(server.port()) + " " + kTable + " " +
                        kUser + " " + kPassword;
  FILE* js = popen(command.c_str(), "r");
  char line[512] = {0};
  long long js_rows = 0;
  double js_seconds = 0, js_cpu = 0;
  // Reads until node closes its output. A line without the js_rows= prefix converts nothing and
  // leaves the values as they were; "js_rows=1000000 js_seconds=2.5 js_cpu_seconds=2.1" is
  // reported as 400000 rows/s.
  while (js != nullptr && std::fgets(line, sizeof line, js) != nullptr) {
    std::sscanf(line, "js_rows=%lld js_seconds=%lf js_cpu_seconds=%lf", &js_rows, &js_seconds,
                &js_cpu);
  }
  if (js != nullptr) pclose(js);
  // The time stays 0 when popen fails or no line matches, so this test both detects a failed
  // reader and keeps the division below from dividing by zero.
  if (js_seconds > 0) {
    std::printf(
        "ydb-lite -> official JS SDK (@ydbjs/query): %lld rows in %.2f s = %.0f rows/s "
        "(node CPU %.2f s, ydb-lite CPU %.2f s)\n",
        js_rows, js_seconds, static_cast<double>(js_rows) / js_seconds, js_cpu,
        cpuSeconds(server.pid()) - cpu_before);
  } else {
    std::printf("JS SDK reader failed\n");
  }
  return 0;
}
