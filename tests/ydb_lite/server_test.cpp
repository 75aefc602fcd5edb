// ydb-lite's gRPC behaviour, over real sockets: authentication, the database header, query
// sessions and their attach streams, result parts, fault injection, table and scheme services.
#include "tools/ydb-lite/server.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/ydb-lite/demo.h"
#include "ydb_auth_v1.grpc.pb.h"
#include "ydb_discovery_v1.grpc.pb.h"
#include "ydb_query_v1.grpc.pb.h"
#include "ydb_scheme_v1.grpc.pb.h"
#include "ydb_table_v1.grpc.pb.h"

namespace tools::ydb_lite {
namespace {

// An int rather than the protobuf enum, so that it compares directly with the integer statuses of
// responses and gives the pairs in the tests below an int member.
constexpr int kSuccess = Ydb::StatusIds::SUCCESS;

// Runs a server on demo data in this process and talks to it through generated stubs. Tests call
// `Start` themselves, because many need their own options. Most calls have two results to check:
// the gRPC status, which is OK even when the server refuses a request, and the YDB status inside
// the response.
class ServerTest : public ::testing::Test {
 protected:
  // Opens a fresh in-memory engine, loads the demo, starts the server, connects the stubs and logs
  // in, in that order. The users and tokens in `options` are overwritten. Calling it a second time
  // in one test replaces the server, channel, stubs and token, and nothing written to the first
  // engine carries over.
  void Start(ServerOptions options = {}, const grpc::ChannelArguments& channel_arguments = {}) {
    options.users = {{"root", "secret"}};
    options.tokens = {"extra-token"};
    // A value of 1000 is taken as not chosen by the test and becomes 2, so that even the small
    // demo tables are split: five orders arrive as parts of 2, 2 and 1 rows. A test cannot ask for
    // exactly 1000.
    if (options.rows_per_part == 1000) options.rows_per_part = 2;
    std::string error;
    std::unique_ptr<Engine> engine = Engine::Open(":memory:", "/local", &error);
    ASSERT_TRUE(engine) << error;
    ASSERT_FALSE(LoadDemo(*engine));
    server_ = Server::Start(options, std::move(engine), &error);
    ASSERT_TRUE(server_) << error;
    // The port is read from the running server, so this has to follow `Server::Start`.
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                         grpc::InsecureChannelCredentials(), channel_arguments);
    auth_ = Ydb::Auth::V1::AuthService::NewStub(channel_);
    discovery_ = Ydb::Discovery::V1::DiscoveryService::NewStub(channel_);
    query_ = Ydb::Query::V1::QueryService::NewStub(channel_);
    table_ = Ydb::Table::V1::TableService::NewStub(channel_);
    scheme_ = Ydb::Scheme::V1::SchemeService::NewStub(channel_);
    // A plain-text login to a TLS server would fail, so `token_` stays empty and such a test has
    // to make its own channel.
    if (!options.tls_cert_file.empty()) return;  // the fixture's channels are plain text
    token_ = Login("root", "secret");
    ASSERT_FALSE(token_.empty());
  }

  void TearDown() override {
    // There is no server if the test skipped itself before `Start` or if `Start` failed.
    if (server_) server_->Shutdown();
  }

  // Returns the token, or an empty string when the server refuses the login. A refusal still has
  // an OK gRPC status, so that check holds for wrong passwords too.
  std::string Login(const std::string& user, const std::string& password) {
    grpc::ClientContext context;
    Ydb::Auth::LoginRequest request;
    request.set_user(user);
    request.set_password(password);
    Ydb::Auth::LoginResponse response;
    EXPECT_TRUE(auth_->Login(&context, request, &response).ok());
    if (response.operation().status() != kSuccess) return "";
    Ydb::Auth::LoginResult result;
    response.operation().result().UnpackTo(&result);
    return result.token();
  }

  // A context carrying the database and token headers, with a deadline.
  std::unique_ptr<grpc::ClientContext> Context(const std::string& token = "",
                                               const std::string& database = "/local") {
    // Each call needs a new context, as gRPC does not allow one to be used again for another call.
    auto context = std::make_unique<grpc::ClientContext>();
    context->AddMetadata("x-ydb-database", database);
    // An empty `token` means the fixture's own, so a call without credentials cannot be made
    // through this helper.
    context->AddMetadata("x-ydb-auth-ticket", token.empty() ? token_ : token);
    // The deadline covers the whole call, so an attach stream opened with this context also ends
    // after 20 seconds.
    context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return context;
  }

  // Returns the YDB status of a cheap call that needs no session, which makes it a probe for the
  // token and database checks.
  int ListEndpointsStatus(const std::string& token, const std::string& database = "/local") {
    auto context = Context(token, database);
    Ydb::Discovery::ListEndpointsRequest request;
    Ydb::Discovery::ListEndpointsResponse response;
    EXPECT_TRUE(discovery_->ListEndpoints(context.get(), request, &response).ok());
    return response.operation().status();
  }

  // The query service puts the status directly in the response, while the auth, discovery, table
  // and scheme services wrap it in an `operation`. The new session still has to be attached before
  // it runs queries.
  std::string CreateSession() {
    auto context = Context();
    Ydb::Query::CreateSessionResponse response;
    EXPECT_TRUE(query_->CreateSession(context.get(), {}, &response).ok());
    EXPECT_EQ(response.status(), kSuccess);
    return response.session_id();
  }

  // Runs a query and returns its parts, and the gRPC status of the stream.
  std::vector<Ydb::Query::ExecuteQueryResponsePart> Execute(const std::string& session,
                                                            const std::string& text,
                                                            grpc::Status* status = nullptr) {
    // Must live until `Finish` returns, because the reader works on this context.
    auto context = Context();
    Ydb::Query::ExecuteQueryRequest request;
    request.set_session_id(session);
    request.set_exec_mode(Ydb::Query::EXEC_MODE_EXECUTE);
    request.mutable_query_content()->set_syntax(Ydb::Query::SYNTAX_YQL_V1);
    request.mutable_query_content()->set_text(text);
    auto reader = query_->ExecuteQuery(context.get(), request);
    std::vector<Ydb::Query::ExecuteQueryResponsePart> parts;
    Ydb::Query::ExecuteQueryResponsePart part;
    while (reader->Read(&part)) parts.push_back(part);
    // `Read` returns false both at a normal end and on a broken stream; only `Finish` tells which
    // it was. YDB errors do not show here, as they come as the status of a part.
    grpc::Status finished = reader->Finish();
    if (status != nullptr) *status = finished;
    return parts;
  }

  // Holds an attach stream open for as long as the test needs it. The context is on the heap so
  // that its address survives returning the struct, and it is declared before the reader so that
  // it is destroyed after it.
  struct Attached {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<grpc::ClientReader<Ydb::Query::SessionState>> reader;
    Ydb::Query::SessionState first;
  };

  Attached Attach(const std::string& session) {
    Attached attached;
    attached.context = Context();
    Ydb::Query::AttachSessionRequest request;
    request.set_session_id(session);
    attached.reader = query_->AttachSession(attached.context.get(), request);
    // Waiting for the first state ensures that the server has handled the attach before the test
    // goes on. A refused attach also sends one, with the reason in its status, so callers check
    // `first.status()`.
    EXPECT_TRUE(attached.reader->Read(&attached.first));
    return attached;
  }

  // Deletes the session and checks that its attach stream then ends cleanly.
  void DeleteAttachedSession(const std::string& session, Attached& attached) {
    auto context = Context();
    Ydb::Query::DeleteSessionRequest request;
    request.set_session_id(session);
    Ydb::Query::DeleteSessionResponse response;
    ASSERT_TRUE(query_->DeleteSession(context.get(), request, &response).ok());
    EXPECT_EQ(response.status(), kSuccess);
    Ydb::Query::SessionState state;
    // Blocks until the server closes the stream. If it never did, the deadline of the attach
    // context would end the read, and the `Finish` below would then return an error instead of OK.
    EXPECT_FALSE(attached.reader->Read(&state));
    EXPECT_TRUE(attached.reader->Finish().ok());
  }

  std::unique_ptr<Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Ydb::Auth::V1::AuthService::Stub> auth_;
  std::unique_ptr<Ydb::Discovery::V1::DiscoveryService::Stub> discovery_;
  std::unique_ptr<Ydb::Query::V1::QueryService::Stub> query_;
  std::unique_ptr<Ydb::Table::V1::TableService::Stub> table_;
  std::unique_ptr<Ydb::Scheme::V1::SchemeService::Stub> scheme_;
  // The token from the login in `Start`, sent by `Context` unless a test passes another.
  std::string token_;
};

TEST_F(ServerTest, TokensAndDatabaseHeaderAreChecked) {
  Start();
  EXPECT_EQ(Login("root", "wrong"), "");
  EXPECT_EQ(Login("nobody", "secret"), "");
  // The last case keeps the length and the beginning of a real token and changes just its last two
  // characters, so a server that compared only a prefix would fail it.
  const std::pair<std::string, int> cases[] = {
      {token_, kSuccess},
      {"extra-token", kSuccess},
      {"not-a-token", Ydb::StatusIds::UNAUTHORIZED},
      {token_.substr(0, token_.size() - 2) + "xx", Ydb::StatusIds::UNAUTHORIZED},
  };
  for (const auto& [token, status] : cases) EXPECT_EQ(ListEndpointsStatus(token), status) << token;
  // The token is valid here, so the answer depends on the database name alone.
  EXPECT_EQ(ListEndpointsStatus(token_, "/other"), Ydb::StatusIds::NOT_FOUND);
  // URL-escaped database names are accepted, as SDKs send them.
  EXPECT_EQ(ListEndpointsStatus(token_, "%2Flocal"), kSuccess);

  // Without any headers the call itself still succeeds, and the refusal is in the response status.
  grpc::ClientContext bare;
  Ydb::Query::CreateSessionResponse response;
  ASSERT_TRUE(query_->CreateSession(&bare, {}, &response).ok());
  EXPECT_EQ(response.status(), Ydb::StatusIds::BAD_REQUEST);
}

TEST_F(ServerTest, TokensExpire) {
  ServerOptions options;
  // Expiry times are whole seconds, so a token lives between two and three seconds here: long
  // enough for the first call on a loaded machine.
  options.token_lifetime = std::chrono::seconds(3);
  Start(options);
  EXPECT_EQ(ListEndpointsStatus(token_), kSuccess);
  // The token was issued in `Start`, so by now more than the full 3 seconds have passed, however
  // the expiry was rounded.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  EXPECT_EQ(ListEndpointsStatus(token_), Ydb::StatusIds::UNAUTHORIZED);
}

TEST_F(ServerTest, DiscoveryAnswersItselfAndWhoAmI) {
  Start();
  auto context = Context();
  Ydb::Discovery::ListEndpointsResponse response;
  ASSERT_TRUE(discovery_->ListEndpoints(context.get(), {}, &response).ok());
  ASSERT_TRUE(response.operation().ready());
  Ydb::Discovery::ListEndpointsResult result;
  ASSERT_TRUE(response.operation().result().UnpackTo(&result));
  ASSERT_EQ(result.endpoints_size(), 1);
  EXPECT_EQ(result.endpoints(0).address(), "127.0.0.1");
  // Clients connect to the endpoint they discover, so it has to be the port this server really
  // listens on.
  EXPECT_EQ(result.endpoints(0).port(), static_cast<uint32_t>(server_->port()));
  EXPECT_NE(result.endpoints(0).node_id(), 0u);
  EXPECT_FALSE(result.endpoints(0).ssl());

  auto who = Context();
  Ydb::Discovery::WhoAmIResponse whoami;
  ASSERT_TRUE(discovery_->WhoAmI(who.get(), {}, &whoami).ok());
  Ydb::Discovery::WhoAmIResult user;
  ASSERT_TRUE(whoami.operation().result().UnpackTo(&user));
  EXPECT_EQ(user.user(), "root");
}

// Walks one session through its states: created, attached, attached a second time, used, deleted
// and used again.
TEST_F(ServerTest, SessionLifecycleFollowsYdb) {
  Start();
  const std::string session = CreateSession();
  EXPECT_NE(session.find("node_id=1"), std::string::npos);
  // Not attached yet: queries are refused.
  auto early = Execute(session, "SELECT 1");
  // A refused query is answered with a single part that carries the status.
  ASSERT_EQ(early.size(), 1u);
  EXPECT_EQ(early[0].status(), Ydb::StatusIds::BAD_REQUEST);

  Attached attached = Attach(session);
  EXPECT_EQ(attached.first.status(), kSuccess);
  // A session takes one attach stream. The second is refused with a state of its own, and the
  // query below shows that the first still works.
  Attached second = Attach(session);
  EXPECT_EQ(second.first.status(), Ydb::StatusIds::SESSION_BUSY);

  auto parts = Execute(session, "SELECT 1 AS one");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].status(), kSuccess);

  DeleteAttachedSession(session, attached);

  auto late = Execute(session, "SELECT 1");
  ASSERT_EQ(late.size(), 1u);
  // A deleted session is BAD_SESSION, unlike the unattached one above, which is known to the
  // server and gets BAD_REQUEST.
  EXPECT_EQ(late[0].status(), Ydb::StatusIds::BAD_SESSION);
}

// SDKs ping every 10 s whether or not calls carry data, and hold attach streams open for hours;
// a pinging client must keep its connection and its streams. This client pings every second (the
// most gRPC's client allows), ten times as often as any SDK.
TEST_F(ServerTest, KeepAlivePingsDoNotDropAClient) {
  // Pings go out every second, also while no call is open, and 0 lifts the client's limit on pings
  // sent without data in between. With any of these left at its default the client would ping too
  // rarely to test anything.
  grpc::ChannelArguments pinging;
  pinging.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 1000);
  pinging.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 2000);
  pinging.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  pinging.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  Start({}, pinging);
  const std::string session = CreateSession();
  Attached attached = Attach(session);
  ASSERT_EQ(attached.first.status(), kSuccess);

  // Long enough for several pings on a quiet connection. By default a gRPC server answers more
  // than two pings that come too close together by closing the connection, which would end the
  // attach stream.
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The attach stream is still open: it ends only now, when the session is deleted.
  auto parts = Execute(session, "SELECT 1 AS one");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0].status(), kSuccess);
  DeleteAttachedSession(session, attached);
}

// A large result set is split into parts, each naming its columns and the index of its result set.
TEST_F(ServerTest, ResultSetsArriveInPartsWithColumnsInEach) {
  Start();
  const std::string session = CreateSession();
  Attached attached = Attach(session);
  auto parts = Execute(session, "SELECT id FROM `shop/orders` ORDER BY id; SELECT 'x'u AS x");
  // With two rows to a part, the five orders take three parts and the second SELECT takes one;
  // parts never mix result sets.
  ASSERT_EQ(parts.size(), 4u);
  std::vector<int64_t> indexes;
  int rows = 0;
  for (const auto& part : parts) {
    EXPECT_EQ(part.status(), kSuccess);
    indexes.push_back(part.result_set_index());
    EXPECT_EQ(part.result_set().columns_size(), 1);
    rows += part.result_set().rows_size();
  }
  EXPECT_EQ(indexes, (std::vector<int64_t>{0, 0, 0, 1}));
  // Five orders plus the one row of the second SELECT.
  EXPECT_EQ(rows, 6);

  auto failed = Execute(session, "SELECT * FROM `shop/nothing`");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status(), Ydb::StatusIds::SCHEME_ERROR);
  ASSERT_EQ(failed[0].issues_size(), 1);
  // The issue has to name the table that was not found, so the user can see which path was wrong.
  EXPECT_NE(failed[0].issues(0).message().find("shop/nothing"), std::string::npos);
}

TEST_F(ServerTest, InjectedPartFailureHitsTheConfiguredQueries) {
  ServerOptions options;
  // Counted from 1: the first part goes out normally and the second carries the failure. With
  // `fail_queries` at 1 only the first query is hit, so the same query succeeds when repeated, as
  // a retrying client would see it.
  options.faults.fail_part = 2;
  options.faults.fail_status = Ydb::StatusIds::OVERLOADED;
  options.faults.fail_queries = 1;
  Start(options);
  const std::string session = CreateSession();
  Attached attached = Attach(session);
  auto first = Execute(session, "SELECT id FROM `shop/orders`");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].status(), kSuccess);
  EXPECT_EQ(first[1].status(), Ydb::StatusIds::OVERLOADED);
  auto second = Execute(session, "SELECT id FROM `shop/orders`");
  // All five orders again, in parts of 2, 2 and 1.
  EXPECT_EQ(second.size(), 3u);
  for (const auto& part : second) EXPECT_EQ(part.status(), kSuccess);
}

TEST_F(ServerTest, InjectedStreamDropAndSessionRefusal) {
  ServerOptions options;
  // The stream breaks after one good part. Unlike an injected part failure, this appears as a gRPC
  // error from `Finish` and not as a part with a YDB status.
  options.faults.drop_after_parts = 1;
  options.faults.part_delay_ms = 10;
  Start(options);
  const std::string session = CreateSession();
  Attached attached = Attach(session);
  grpc::Status status;
  auto parts = Execute(session, "SELECT id FROM `shop/orders`", &status);
  EXPECT_EQ(parts.size(), 1u);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // Stops the first server before the second `Start` replaces it.
  server_->Shutdown();

  ServerOptions refusing;
  // Only the creation of sessions is refused, so the login inside `Start` still succeeds.
  refusing.faults.refuse_sessions_status = Ydb::StatusIds::OVERLOADED;
  Start(refusing);
  auto context = Context();
  Ydb::Query::CreateSessionResponse response;
  ASSERT_TRUE(query_->CreateSession(context.get(), {}, &response).ok());
  EXPECT_EQ(response.status(), Ydb::StatusIds::OVERLOADED);
}

TEST_F(ServerTest, TableServiceDescribesTables) {
  Start();
  auto create = Context();
  Ydb::Table::CreateSessionResponse created;
  ASSERT_TRUE(table_->CreateSession(create.get(), {}, &created).ok());
  Ydb::Table::CreateSessionResult session;
  ASSERT_TRUE(created.operation().result().UnpackTo(&session));

  auto keep = Context();
  Ydb::Table::KeepAliveRequest keep_request;
  keep_request.set_session_id(session.session_id());
  Ydb::Table::KeepAliveResponse kept;
  ASSERT_TRUE(table_->KeepAlive(keep.get(), keep_request, &kept).ok());
  EXPECT_EQ(kept.operation().status(), kSuccess);

  // An absolute path and one relative to the database must describe the same table.
  for (const std::string path : {"/local/shop/customers", "shop/customers"}) {
    auto context = Context();
    Ydb::Table::DescribeTableRequest request;
    request.set_session_id(session.session_id());
    request.set_path(path);
    Ydb::Table::DescribeTableResponse response;
    ASSERT_TRUE(table_->DescribeTable(context.get(), request, &response).ok());
    ASSERT_EQ(response.operation().status(), kSuccess) << path;
    Ydb::Table::DescribeTableResult result;
    ASSERT_TRUE(response.operation().result().UnpackTo(&result));
    EXPECT_EQ(result.self().name(), "customers");
    ASSERT_EQ(result.columns_size(), 9);
    // The key column has the bare type, while a nullable column is wrapped in an optional type, so
    // its type is one level deeper.
    EXPECT_EQ(result.columns(0).type().type_id(), Ydb::Type::UINT64);
    EXPECT_EQ(result.columns(2).type().optional_type().item().type_id(), Ydb::Type::UTF8);
    EXPECT_EQ(result.primary_key(0), "id");
  }
  auto context = Context();
  Ydb::Table::DescribeTableRequest missing;
  // No session is set in this request, and the missing table is still what the server reports.
  missing.set_path("/local/shop/none");
  Ydb::Table::DescribeTableResponse response;
  ASSERT_TRUE(table_->DescribeTable(context.get(), missing, &response).ok());
  EXPECT_EQ(response.operation().status(), Ydb::StatusIds::SCHEME_ERROR);
}

TEST_F(ServerTest, SchemeServiceListsFolders) {
  Start();
  // Returns the status with the child names, and marks everything that is not a table with a
  // trailing slash. For a failed listing only the status matters.
  auto list = [&](const std::string& path) {
    auto context = Context();
    Ydb::Scheme::ListDirectoryRequest request;
    request.set_path(path);
    Ydb::Scheme::ListDirectoryResponse response;
    EXPECT_TRUE(scheme_->ListDirectory(context.get(), request, &response).ok());
    Ydb::Scheme::ListDirectoryResult result;
    response.operation().result().UnpackTo(&result);
    std::vector<std::string> names;
    for (const auto& child : result.children()) {
      names.push_back(child.name() + (child.type() == Ydb::Scheme::Entry::TABLE ? "" : "/"));
    }
    // The cast to int gives the pair the same type as one made from `kSuccess`, which the
    // comparisons below need.
    return std::make_pair(static_cast<int>(response.operation().status()), names);
  };
  EXPECT_EQ(list("/local"), std::make_pair(kSuccess, std::vector<std::string>{"shop/"}));
  // Compared as a whole, so the names must come in this order and without extras.
  EXPECT_EQ(list("/local/shop"),
            std::make_pair(kSuccess,
                           std::vector<std::string>{"customers", "events", "orders", "products"}));
  EXPECT_EQ(list("/local/nowhere").first, Ydb::StatusIds::SCHEME_ERROR);
}

TEST_F(ServerTest, ServesTlsWithTheGivenCertificate) {
  const std::string dir = ::testing::TempDir();
  const std::string cert = dir + "/ydb_lite_test_cert.pem";
  const std::string key = dir + "/ydb_lite_test_key.pem";
  // Makes a throwaway self-signed certificate. The alternative names matter because the client
  // checks the host it connects to against them.
  const std::string command =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
      "subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  // Skips before `Start`, so on a machine without a working openssl no server is created.
  if (std::system(command.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate";
  ServerOptions options;
  options.tls_cert_file = cert;
  options.tls_key_file = key;
  Start(options);
  std::ifstream in(cert);
  std::stringstream pem;
  pem << in.rdbuf();
  grpc::SslCredentialsOptions ssl;
  // A self-signed certificate is its own root, so the client has to be given this same file to
  // accept it.
  ssl.pem_root_certs = pem.str();
  // Uses localhost, one of the names in the certificate. The fixture's own stubs are plain text
  // and of no use here.
  auto channel = grpc::CreateChannel("localhost:" + std::to_string(server_->port()),
                                     grpc::SslCredentials(ssl));
  auto auth = Ydb::Auth::V1::AuthService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
  Ydb::Auth::LoginRequest request;
  request.set_user("root");
  request.set_password("secret");
  Ydb::Auth::LoginResponse response;
  ASSERT_TRUE(auth->Login(&context, request, &response).ok());
  EXPECT_EQ(response.operation().status(), kSuccess);
}

}  // namespace
}  // namespace tools::ydb_lite
