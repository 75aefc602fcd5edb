/*
 * Runs the discovery client and `DiscoveryWrapper` against a fake platform that records the
 * requests it gets and can be given prepared answers. One fixture owns the fake, the outbound HTTP
 * client, the discovery clients built on it and a logger that keeps its records, so a test can
 * compare the value returned, the request sent and the text logged. Queued answers are used up in
 * order, so each is queued just before the call it is meant for. The wrapper's tests also count
 * look-ups, which tells a cached URL from one resolved again.
 */
#include "zeduve/tools/remote/discovery-client/discovery_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/mutex.h"
#include "base/testing/matchers.h"
#include "tools/fakes/platform_fakes.h"
#include "zeduve/tools/server-errors/server_errors.h"
#include "zeduve/tools/testing/capturing_logger.h"

namespace zeduve::tools::remote::discovery_client {
namespace {

using namespace std::chrono_literals;
using base::testing::ErrorText;
using base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Stands for "no answer at all": nothing is expected to listen on this loopback port, so a request
// fails in transport instead of returning a status.
constexpr const char* kDeadAddress = "http://127.0.0.1:1";

// Member order matters here: members are destroyed in reverse, so `clients_` goes before `http_`,
// which the clients borrow.
class DiscoveryClientTest : public ::testing::Test {
 protected:
  // A false value means the fake started without an error; a fatal failure here keeps the test
  // body from running.
  void SetUp() override { ASSERT_FALSE(fakes_.Start()); }

  // An empty `address` selects the fake's discovery URL. Other values go in unchecked, which lets
  // a test build a client for a dead or malformed address.
  Config config(const std::string& address = "") const {
    return Config{.FrontURL = "",
                  .BackURL = "http://127.0.0.1:6068",
                  .Name = "ruzovezu-vod",
                  .DisplayName = "Ruzovezu-vod",
                  .Type = "plugin_sql",
                  .DiscoveryAddress = address.empty() ? fakes_.DiscoveryURL() : address,
                  .Version = "2.10.2"};
  }
  // A client the fixture keeps for the test's life.
  Interface* client(const std::string& address = "") {
    // The returned pointer stays valid when later calls make the vector grow, because only the
    // `unique_ptr` objects move, not the clients they own.
    return clients_
        .emplace_back(NewClient(http_.get(), config(address), {ClientWithLogger(logger_)}))
        .get();
  }

  ::tools::fakes::PlatformFakes fakes_{{}};
  std::unique_ptr<HTTPClientService> http_ = NewHTTPClientService();
  std::vector<std::unique_ptr<Interface>> clients_;
  std::shared_ptr<zeduve::tools::testing::CapturingLogger> logger_ =
      std::make_shared<zeduve::tools::testing::CapturingLogger>();
  base::Context ctx_ = base::Context::Background();
};

TEST_F(DiscoveryClientTest, RegisterSendsTheIdentityAndReadsTheIdentifier) {
  auto c = client();
  auto [ok, id] = c->Register(ctx_, fakes_.DiscoveryURL(), std::nullopt);
  EXPECT_TRUE(ok);
  EXPECT_GT(id, 0u);
  auto sent = fakes_.Requests("POST /api/module/v1/discovery");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  // The whole body is compared as text, so this also fixes the member order of `JsonRecord` and
  // shows that an absent role model leaves no "role_model" member, while an empty `front_url` is
  // still written.
  EXPECT_EQ(sent[0].body,
            R"({"front_url":"","back_url":"http://127.0.0.1:6068","version":"2.10.2",)"
            R"("name":"ruzovezu-vod","display_name":"Ruzovezu-vod","type":"plugin_sql"})");
  EXPECT_EQ(logger_
                ->Matching("tools: Trying to register in service discovery with url: " +
                           fakes_.DiscoveryURL() + "/api/module/v1/discovery")
                .size(),
            1u);

  // An empty list inside a role model is written as `[]`, unlike the role model itself, which is
  // left out when absent.
  RoleModel model{.name = {{"ru", "Роль"}}, .module_access = true};
  EXPECT_TRUE(c->Register(ctx_, fakes_.DiscoveryURL(), model).first);
  EXPECT_THAT(fakes_.Requests("POST /api/module/v1/discovery")[1].body,
              HasSubstr(R"("role_model":{"name":[{"region":"ru","value":"Роль"}],"groups":[],)"));

  // Only status 200 counts as registered: with 201 the identifier 7 in the body is ignored and the
  // result is (false, 0).
  fakes_.Queue("POST /api/module/v1/discovery", {{.status = 201, .body = R"({"uuid":7})"}});
  EXPECT_EQ(c->Register(ctx_, fakes_.DiscoveryURL(), std::nullopt), std::make_pair(false, 0ul));

  fakes_.Queue("POST /api/module/v1/discovery", {{.status = 200, .body = R"({"uuid":"seven"})"}});
  EXPECT_FALSE(c->Register(ctx_, fakes_.DiscoveryURL(), std::nullopt).first);
  EXPECT_FALSE(c->Register(ctx_, kDeadAddress, std::nullopt).first);
  // An unreadable identifier in a 200 answer and a dead address end in the same log text. The 201
  // answer above does not use it, so the count is 2 and not 3.
  const auto failures = logger_->Matching("tools discovery_client client Register Post failed: ");
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].level, Level::kError);
}

TEST_F(DiscoveryClientTest, DeregisterIsFalseOnlyWithoutAnswer) {
  auto c = client();
  const uint64_t id = c->Register(ctx_, fakes_.DiscoveryURL(), std::nullopt).second;
  EXPECT_TRUE(c->Deregister(ctx_, fakes_.DiscoveryURL(), id));
  auto sent = fakes_.Requests("DELETE /api/module/v1/discovery/" + std::to_string(id));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");

  // A 500 is still an answer, so the result stays true and the status shows up only as a warning.
  fakes_.Queue("DELETE /api/module/v1/discovery/5", {{.status = 500}});
  EXPECT_TRUE(c->Deregister(ctx_, fakes_.DiscoveryURL(), 5));
  const auto warnings = logger_->Matching(
      "tools discovery_client client Deregister failed: discovery-client Goodbye - unexpected "
      "response status: 500 Internal Server Error");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, Level::kWarning);

  EXPECT_FALSE(c->Deregister(ctx_, kDeadAddress, 5));
  EXPECT_EQ(logger_->Matching("tools discovery_client client Deregister Delete failed: ").size(),
            1u);
}

TEST_F(DiscoveryClientTest, HeartbeatAnswers) {
  auto c = client();
  ASSERT_TRUE(c->Register(ctx_, fakes_.DiscoveryURL(), std::nullopt).first);
  const std::string key = "PUT /api/module/v1/discovery/ruzovezu-vod";
  // `Heartbeat` returns an error object, so false means success here.
  EXPECT_FALSE(c->Heartbeat(ctx_));
  fakes_.Queue(key, {{.status = 404}, {.status = 400}, {.status = 500}, {.status = 503}});
  EXPECT_EQ(c->Heartbeat(ctx_), ErrServiceNotRegistered());
  EXPECT_EQ(c->Heartbeat(ctx_), ErrServiceNotRegistered());
  EXPECT_EQ(c->Heartbeat(ctx_), ErrHeartbeatFailed());
  EXPECT_EQ(c->Heartbeat(ctx_), ErrHeartbeatFailed());
  // One plain heartbeat plus four queued answers make 5 requests: a failing status is not tried
  // again inside the client.
  EXPECT_EQ(fakes_.Count(key), 5u);
  const base::Error unreachable = client(kDeadAddress)->Heartbeat(ctx_);
  EXPECT_THAT(unreachable,
              ErrorText(StartsWith("tools discovery_client client heartbeat Put failed: ")));
}

TEST_F(DiscoveryClientTest, DiscoveryLooksUpByCleanedName) {
  auto c = client();
  auto none = c->Discovery(ctx_, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrEmptyServiceName());
  // The empty name is refused before a request is built, so the fake has seen nothing at all.
  EXPECT_TRUE(fakes_.Requests().empty());

  // The name is cleaned like a path before it is sent: "x/.." cancels out and "file-storage"
  // remains, which the request count below confirms.
  auto storage = c->Discovery(ctx_, "x/../file-storage");
  ASSERT_THAT(storage, IsOk());
  EXPECT_EQ(storage->back_url, fakes_.StorageURL());
  EXPECT_EQ(storage->name, "file-storage");
  EXPECT_TRUE(storage->status);
  EXPECT_EQ(fakes_.Count("GET /api/v1/discovery/file-storage"), 1u);

  auto missing = c->Discovery(ctx_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_THAT(
      missing,
      ErrorText(
          "tools discovery_client Discovery failed: unexpected response status: 404 Not Found"));
  // Three reading rules in one answer: "ID" and "Back_Url" match despite their letter case,
  // "unknown" is skipped with its nested value, and a null name leaves the default empty string.
  fakes_.Queue("GET /api/v1/discovery/cased",
               {{.body = R"({"ID":3,"Back_Url":"http://x:1","unknown":{"a":[1]},"name":null})"}});
  auto cased = c->Discovery(ctx_, "cased");
  ASSERT_THAT(cased, IsOk());
  EXPECT_EQ(cased->id, 3u);
  EXPECT_EQ(cased->back_url, "http://x:1");
  EXPECT_EQ(cased->name, "");
  // A member of the wrong JSON type fails the whole look-up, with the same error prefix as a
  // missing answer, so the prefix alone does not tell the two apart.
  fakes_.Queue("GET /api/v1/discovery/odd", {{.status = 200, .body = R"({"back_url":5})"}});
  auto odd = c->Discovery(ctx_, "odd");
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd, ErrorText(StartsWith("tools discovery_client Discovery Get failed: ")));
  EXPECT_THAT(client(kDeadAddress)->Discovery(ctx_, "a"),
              ErrorText(StartsWith("tools discovery_client Discovery Get failed: ")));
}

TEST_F(DiscoveryClientTest, DiscoveryListSendsSortedParameters) {
  auto c = client();
  // `HasFrontUrl` is optional, so an explicit false is sent, whereas the zero offset and the empty
  // strings count as unset and are left out.
  auto list = c->DiscoveryList(ctx_, {.Offset = 0, .Limit = 10, .HasFrontUrl = false});
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(list->total, 1);
  ASSERT_EQ(list->rows.size(), 1u);
  EXPECT_EQ(list->rows[0].name, "file-storage");
  EXPECT_EQ(fakes_.Requests("GET /api/v1/discovery").back().query, "has_front_url=false&limit=10");

  // Parameters are sorted by key only. The two types keep the order they were given in, so "b"
  // comes before "a".
  ASSERT_TRUE(c->DiscoveryList(
      ctx_, {.Offset = 5, .OrderBy = "name", .OrderDirection = "desc", .Type = {"b", "a"}}));
  EXPECT_EQ(fakes_.Requests("GET /api/v1/discovery").back().query,
            "offset=5&order_by=name&order_direction=desc&type=b&type=a");

  fakes_.Queue("GET /api/v1/discovery", {{.status = 502}});
  EXPECT_THAT(
      c->DiscoveryList(ctx_, {}),
      ErrorText(
          "tools discovery_client client DiscoveryList failed: unexpected response status: 502 "
          "Bad Gateway"));
}

TEST_F(DiscoveryClientTest, HealthChecksAndMetrics) {
  auto c = client();
  EXPECT_TRUE(c->HealthCheck(ctx_, "file-storage"));
  // The client looks itself up under its configured name, so the answer turns true only after the
  // registration below.
  EXPECT_FALSE(c->HealthCheckMe(ctx_));
  ASSERT_TRUE(c->Register(ctx_, fakes_.DiscoveryURL(), std::nullopt).first);
  EXPECT_TRUE(c->HealthCheckMe(ctx_));
  EXPECT_FALSE(client(kDeadAddress)->HealthCheck(ctx_, "file-storage"));
  EXPECT_EQ(logger_
                ->Matching("tools discovery_client client HealthCheck(file-storage) failed "
                           "during request discovery: ")
                .size(),
            1u);

  auto metrics = c->GetGeneralMetrics(ctx_);
  ASSERT_THAT(metrics, IsOk());
  EXPECT_THAT(*metrics, HasSubstr("up 1"));
  fakes_.Queue("GET /metrics", {{.status = 500}});
  EXPECT_THAT(
      c->GetGeneralMetrics(ctx_),
      ErrorText(
          "tools discovery_client GetMetrics failed: unexpected response status: 500 Internal "
          "Server Error"));
}

TEST_F(DiscoveryClientTest, ConstructionAndAddressChecks) {
  // The death check runs the statement in a child process, so the abort does not end the test
  // program.
  EXPECT_DEATH(NewClient(nullptr, config()), "discovery_client NewClient: http client is nil!");
  EXPECT_FALSE(ValidateConfig(config()));
  // Without a scheme the address is not an absolute URL, even though host and port look complete.
  Config bad = config("127.0.0.1:6011");
  EXPECT_THAT(
      ValidateConfig(bad),
      ErrorText(StartsWith("discovery.url is not a valid address: parse \"127.0.0.1:6011\"")));
  // Starts again from valid settings so that the back URL, which lacks the colon after "http", is
  // the only one that can be reported.
  bad = config();
  bad.BackURL = "http//x";
  EXPECT_THAT(ValidateConfig(bad), ErrorText(StartsWith("module.back_url is not a valid address")));
}

// Discovery that records the look-ups and answers them with a settable URL.
class WrapperTest : public DiscoveryClientTest {
 protected:
  // The wrapper is returned as a temporary and so built in place, with no copy or move. It borrows
  // a client held by the fixture, which outlives a wrapper local to the test body.
  DiscoveryWrapper wrapper(std::vector<DiscoveryOption> options = {}) {
    options.push_back(DiscoveryWithLogger(logger_));
    return DiscoveryWrapper(*client(), "file-storage", options);
  }
  size_t lookups() const { return fakes_.Count("GET /api/v1/discovery/file-storage"); }
};

TEST_F(WrapperTest, CallsThatKeepFailingEndAfterThreeAttemptsWithRestores) {
  auto w = wrapper();
  std::vector<std::string> urls;
  const base::Error failure = base::Error::New("no answer");
  const base::Error err = w.Do(ctx_, [&](const base::Context&, const std::string& url) {
    urls.push_back(url);
    return std::pair{true, failure};
  });
  EXPECT_EQ(err.Text(),
            "tools discovery_client DiscoveryWrapper Do failed: attempts ended: no answer");
  // The caller's own error can still be found through the text wrapped around it.
  EXPECT_TRUE(base::Is(err, failure));
  EXPECT_THAT(urls, ElementsAre(fakes_.StorageURL(), fakes_.StorageURL(), fakes_.StorageURL()));
  // The third failure triggers a restore too, although no attempt is left to use it: 1 + 3 = 4
  // look-ups.
  EXPECT_EQ(lookups(), 4u) << "the first resolution and one restore after each failure";
  std::vector<std::string> logged;
  for (const auto& record :
       logger_->Matching("tools discovery_client DiscoveryWrapper Do failed [")) {
    EXPECT_EQ(record.level, Level::kError);
    logged.push_back(record.message);
  }
  // The attempt number in the log counts from zero, so the last of three attempts reads [2/3].
  EXPECT_THAT(logged,
              ElementsAre("tools discovery_client DiscoveryWrapper Do failed [0/3]: no answer",
                          "tools discovery_client DiscoveryWrapper Do failed [1/3]: no answer",
                          "tools discovery_client DiscoveryWrapper Do failed [2/3]: no answer"));
}

TEST_F(WrapperTest, AnsweredFailuresAndRepeatsAreNotRestored) {
  auto w = wrapper();
  int calls = 0;
  base::Error err = w.Do(ctx_, [&](const base::Context&, const std::string&) {
    ++calls;
    // Without the retry flag an error ends `Do` after one call. The message still says "attempts
    // ended", and the URL is kept, as the failure says nothing against the address.
    return std::pair{false, base::Error::New("status 500")};
  });
  EXPECT_EQ(err.Text(),
            "tools discovery_client DiscoveryWrapper Do failed: attempts ended: status 500");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(lookups(), 1u);

  calls = 0;
  err = w.Do(ctx_, [&](const base::Context&, const std::string&) {
    // The first call gives 1 < 2, a retry without an error; the second gives 2 < 2, which is
    // false, and ends the run. Neither causes a look-up.
    return std::pair{++calls < 2, base::Error{}};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(lookups(), 1u) << "the cached URL is reused";
}

TEST_F(WrapperTest, ConcurrentFirstCallsShareOneLookup) {
  // The delayed answer keeps the first look-up open for 300 ms, so the second thread, starting
  // about 50 ms later, arrives while it is still running and has to wait for it.
  fakes_.Queue("GET /api/v1/discovery/file-storage",
               {{.body = R"({"back_url":"http://storage.test:1"})", .delay = 300ms}});
  auto w = wrapper();
  std::vector<std::string> seen(2);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      if (i == 1) std::this_thread::sleep_for(50ms);
      // `i` is captured by value because the loop goes on changing it. Each thread writes its own
      // element of `seen`, which is read only after both are joined, so no lock is needed.
      EXPECT_FALSE(w.Do(ctx_, [&, i](const base::Context&, const std::string& url) {
        seen[i] = url;
        return std::pair{false, base::Error{}};
      }));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(lookups(), 1u);
  EXPECT_THAT(seen, ElementsAre("http://storage.test:1", "http://storage.test:1"));
}

TEST_F(WrapperTest, GivesUpWithBadGatewayWhenTheContextEnds) {
  std::vector<std::chrono::seconds> waits;
  base::Mutex mu;
  // Each backoff second lasts 20 ms here.
  auto sleeper = [&](const base::Context& ctx, std::chrono::seconds wait) {
    {
      // The lock covers only the recording and is released before the wait.
      base::MutexLock lock(mu);
      waits.push_back(wait);
    }
    // Scales the wait down: 1 s is 1000 ms, and 1000 / 50 = 20 ms. Waiting on the context lets its
    // end cut the wait short.
    return ctx.WaitFor(std::chrono::milliseconds(wait) / 50);
  };
  DiscoveryWrapper w(*client(kDeadAddress), "file-storage",
                     {DiscoveryWithLogger(logger_), DiscoveryWithBackoffSleeper(sleeper)});
  // 150 ms leaves room for about seven waits of 20 ms. The check below asks for only three, so a
  // slow machine does not fail it.
  auto [ctx, cancel] = base::WithTimeout(ctx_, 150ms);
  int calls = 0;
  const base::Error err = w.Do(ctx, [&](const base::Context&, const std::string&) {
    ++calls;
    return std::pair{false, base::Error{}};
  });
  // The callback is not run without a resolved URL.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(err.Text(),
            "tools discovery_client DiscoveryWrapper Do getURL failed: tools discovery_client "
            "DiscoveryWrapper getURL restoreURL failed: tools discovery_client DiscoveryWrapper "
            "restoreURL BackoffRetry failed: [bad gateway] - Bad gateway: file-storage can't be "
            "reached");
  // The service error survives three layers of wrapping, so a caller can still take the 502 status
  // from it.
  const auto* service_error = server_errors::AsServiceError(err);
  ASSERT_NE(service_error, nullptr);
  EXPECT_EQ(service_error->HttpCode, 502);
  EXPECT_EQ(service_error->Title, "Bad gateway");
  base::MutexLock lock(mu);
  ASSERT_GE(waits.size(), 3u);
  // The waits do not grow between attempts: the wrapper asks for one second each time.
  for (auto wait : waits) EXPECT_EQ(wait, 1s);
  // Each failed look-up is logged once and followed by one wait, so the two counts agree.
  EXPECT_EQ(logger_->Matching("tools discovery_client restoreURL Discovery failed: ").size(),
            waits.size());
  EXPECT_EQ(w.CachedURL(), "");
}

}  // namespace
}  // namespace zeduve::tools::remote::discovery_client
