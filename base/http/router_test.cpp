/*
 * Tests the router through `ServeHTTP` with an in-memory writer in place of the server's. The
 * fixture registers a middleware that adds a line to a trail before and after the rest of the
 * chain, then routes of which some add lines too, so a test can check the order of handlers as
 * well as the answer. The last two tests build their own routers to check blocking marks and
 * registration errors.
 */
#include "base/http/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace base::http {
namespace {

using ::testing::ElementsAre;

// Records what a handler chain wrote, without a socket.
class RecordingWriter final : public ResponseWriter {
 public:
  Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Zero stands for no status yet; the first one counts, as `ResponseWriter` requires.
    if (status == 0) status = s;
  }
  Error Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  Error Flush() override { return {}; }
  int Status() const override { return status == 0 ? 200 : status; }
  bool HeaderWritten() const override { return status != 0; }
  uint64_t Size() const override { return body.size(); }

  Headers headers;
  int status = 0;
  std::string body;
};

struct Served {
  RecordingWriter writer;
  std::vector<std::string> trail;
};

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added before the routes below, since a route takes only the middleware present when it is
    // registered.
    router_.Use({[this](RequestContext& c) {
      trail_.push_back("before " + c.FullPath());
      c.Next();
      // Reads the pending status: for a handler that set 202 without a body, the commit comes
      // after the chain.
      trail_.push_back("after " + std::to_string(c.writer().Status()));
    }});
    router_.GET("/api/health-check", {[](RequestContext& c) { c.String(200, "ok"); }});
    router_.POST("/api/v1/archive/:id/:page_name/export", {[](RequestContext& c) {
                   c.String(200, c.Param("id") + "|" + c.Param("page_name"));
                 }});
    router_.GET("/swagger/*any", {[](RequestContext& c) { c.String(200, c.Param("any")); }});
    router_.POST("/api/v1/load-data", {[this](RequestContext& c) {
                                         trail_.push_back("first");
                                         // Neither `Next` nor `Abort` is called here, so the loop
                                         // goes on to the second handler.
                                         c.writer().WriteHeader(202);
                                       },
                                       [this](RequestContext&) { trail_.push_back("second"); }});
    router_.POST("/api/v1/stop", {[](RequestContext& c) { c.AbortWithStatus(501); },
                                  [this](RequestContext&) { trail_.push_back("never"); }});
  }

  RecordingWriter Serve(const std::string& method, const std::string& path,
                        const std::string& query = "") {
    RecordingWriter writer;
    Request request;
    request.method = method;
    request.path = path;
    request.query = query;
    router_.ServeHTTP(writer, request);
    return writer;
  }

  Router router_;
  std::vector<std::string> trail_;
};

TEST_F(RouterTest, MiddlewareWrapsTheRouteAndSeesItsPattern) {
  auto w = Serve("GET", "/api/health-check");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "ok");
  EXPECT_THAT(trail_, ElementsAre("before /api/health-check", "after 200"));
}

TEST_F(RouterTest, ParametersAndCatchAll) {
  EXPECT_EQ(Serve("POST", "/api/v1/archive/42/main/export").body, "42|main");
  EXPECT_EQ(Serve("GET", "/swagger/index.html").body, "/index.html");
  // The segment after the last slash is empty, which a catch-all accepts and turns into "/".
  EXPECT_EQ(Serve("GET", "/swagger/").body, "/");
  EXPECT_EQ(Serve("GET", "/swagger/a/b.js").body, "/a/b.js");
}

TEST_F(RouterTest, ChainContinuesWithoutNextAndStopsOnAbort) {
  auto w = Serve("POST", "/api/v1/load-data");
  EXPECT_EQ(w.status, 202);
  EXPECT_THAT(trail_, ElementsAre("before /api/v1/load-data", "first", "second", "after 202"));
  trail_.clear();
  w = Serve("POST", "/api/v1/stop");
  EXPECT_EQ(w.status, 501);
  EXPECT_EQ(w.body, "");
  // `Abort` skips the second handler, but the middleware's code after its `Next` call still runs.
  EXPECT_THAT(trail_, ElementsAre("before /api/v1/stop", "after 501"));
}

TEST_F(RouterTest, UnknownPathPassesMiddlewareThenAnswers404) {
  // The last two paths are registered for the other method only; that counts as no route, giving
  // 404 and an empty pattern.
  for (auto [method, path] :
       {std::pair{"GET", "/nope"}, {"GET", "/api/v1/load-data"}, {"POST", "/api/health-check"}}) {
    trail_.clear();
    auto w = Serve(method, path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found");
    EXPECT_THAT(trail_, ElementsAre("before ", "after 404"));
  }
}

TEST_F(RouterTest, TrailingSlashRedirects) {
  auto get = Serve("GET", "/api/health-check/", "a=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.headers[boost::beast::http::field::location], "/api/health-check?a=1");
  auto post = Serve("POST", "/api/v1/load-data/");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.headers[boost::beast::http::field::location], "/api/v1/load-data");
  // The catch-all needs a slash after "swagger", so the path with one added is the match.
  EXPECT_EQ(Serve("GET", "/swagger").status, 301);
  EXPECT_TRUE(trail_.empty()) << "redirects are answered before the middleware";
}

TEST(RouterBlockingTest, OnlyRoutesMarkedNeverBlockingAndUnmatchedPathsAreInline) {
  Router router;
  // Empty chains suffice, as `NeverBlocks` looks routes up without running them.
  router.GET("/health", {}, Blocking::kNever);
  router.GET("/docs/*any", {}, Blocking::kNever);
  router.POST("/rows", {});
  RouterGroup v1(router, "/v1");
  v1.GET("/info", {}, Blocking::kNever);
  v1.POST("/load", {});
  const struct {
    const char* method;
    const char* path;
    bool never_blocks;
  } cases[] = {
      {"GET", "/health", true},  {"GET", "/docs/a/b.js", true}, {"GET", "/v1/info", true},
      {"POST", "/rows", false},  {"POST", "/v1/load", false},   {"GET", "/nowhere", true},
      {"POST", "/health", true}, {"GET", "/health/", true},     {"POST", "/rows/", true},
  };
  // POST "/health" and both trailing-slash paths match no route, so they end in a 404 or a
  // redirect and count as never blocking, even though "/rows" itself may block.
  for (const auto& c : cases) {
    Request request;
    request.method = c.method;
    request.path = c.path;
    EXPECT_EQ(router.NeverBlocks(request), c.never_blocks) << c.method << " " << c.path;
  }
}

TEST(RouterRegistrationTest, MalformedPatternsAreRefused) {
  Router router;
  router.GET("/a/:id", {});
  // Refused in turn: a second name for the same position, a repeated route, a catch-all with a
  // segment after it, and a pattern without a leading slash.
  EXPECT_THROW(router.GET("/a/:other", {}), std::invalid_argument);
  EXPECT_THROW(router.GET("/a/:id", {}), std::invalid_argument);
  EXPECT_THROW(router.GET("/x/*rest/more", {}), std::invalid_argument);
  EXPECT_THROW(router.GET("nope", {}), std::invalid_argument);
}

}  // namespace
}  // namespace base::http
