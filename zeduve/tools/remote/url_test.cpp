/*
 * Checks the URL helpers against literal inputs and results, mostly as tables of cases run through
 * one loop. ASSERT_THAT on the result comes before it is dereferenced, since a failed one holds no
 * string.
 */
#include "zeduve/tools/remote/url.h"

#include <gtest/gtest.h>

#include "base/testing/matchers.h"

namespace zeduve::tools::remote {
namespace {

using base::testing::ErrorContains;
using base::testing::IsOk;

// The cases cover a base without a path, a base whose old path and fragment go while its query
// stays, and a space that becomes "%20".
TEST(URLTest, WithPathReplacesThePathAndKeepsTheRest) {
  struct Case {
    std::string base, path, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:6011", "/api/v1/discovery", "http://127.0.0.1:6011/api/v1/discovery"},
      {"http://h:1/prefix/x?a=1#frag", "api/module/v1/storage/k",
       "http://h:1/api/module/v1/storage/k?a=1"},
      {"https://h", "/api/module/v1/storage/dir/a b", "https://h/api/module/v1/storage/dir/a%20b"},
  };
  for (const auto& c : cases) {
    auto got = WithPath(c.base, c.path);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
  // A scheme must start with a letter, so this address does not parse.
  EXPECT_FALSE(WithPath("127.0.0.1:6011", "/x"));
}

TEST(URLTest, WithQueryMergesAndSortsByKey) {
  struct Case {
    std::string url;
    QueryParams params;
    std::string want;
  };
  // "a%20b" returns as "a+b", which shows that the old query is rewritten too. The type values
  // stay in the order b, a, so a sort by value as well would fail here. The last case loses its
  // bare "?".
  const Case cases[] = {
      {"http://h/p", {{"zip", "false"}}, "http://h/p?zip=false"},
      {"http://h/p?token=a%20b&a=1", {{"zip", "true"}}, "http://h/p?a=1&token=a+b&zip=true"},
      {"http://h/p",
       {{"type", "b"}, {"limit", "10"}, {"type", "a"}, {"has_front_url", "false"}},
       "http://h/p?has_front_url=false&limit=10&type=b&type=a"},
      {"http://h/p", {{"k", "x/y&z="}}, "http://h/p?k=x%2Fy%26z%3D"},
      {"http://h/p?", {}, "http://h/p"},
  };
  for (const auto& c : cases) {
    auto got = WithQuery(c.url, c.params);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

// Covers a plain segment, doubled slashes with ".", a ".." that removes the last segment of the
// base, and an empty element that adds nothing.
TEST(URLTest, JoinPathCleans) {
  EXPECT_EQ(JoinPath("/api/v1/discovery", "file-storage"), "/api/v1/discovery/file-storage");
  EXPECT_EQ(JoinPath("/api/v1/discovery", "a//b/./c"), "/api/v1/discovery/a/b/c");
  EXPECT_EQ(JoinPath("/api/v1/discovery", "../x"), "/api/v1/x");
  EXPECT_EQ(JoinPath("/api/v1/discovery", ""), "/api/v1/discovery");
}

TEST(URLTest, ValidateBaseURL) {
  for (const char* good :
       {"http://127.0.0.1:6011", "https://discovery.local/base", "http://[::1]:80"}) {
    // A base::Error converts to true when it holds an error, so false means the address was
    // accepted.
    EXPECT_FALSE(ValidateBaseURL(good)) << good;
  }
  for (const char* bad :
       {"", "127.0.0.1:6011", "ftp://h", "http://", "http://h:port", "/relative"}) {
    const base::Error err = ValidateBaseURL(bad);
    ASSERT_TRUE(err) << bad;
    // The quotes belong to the searched text; without them the empty address would match any
    // message.
    EXPECT_THAT(err, ErrorContains(std::string("\"") + bad + "\""));
  }
}

// The origin cases show the lower-casing, the filled-in port 80 and a given port that stays.
TEST(URLTest, Parts) {
  EXPECT_EQ(URLPath("http://h:1/a/b?c=d"), "/a/b");
  EXPECT_EQ(URLOrigin("HTTP://Host/x"), "http://host:80");
  EXPECT_EQ(URLOrigin("https://h:8443/x"), "https://h:8443");
  EXPECT_EQ(URLHost("http://h:1/x"), "h:1");
}

}  // namespace
}  // namespace zeduve::tools::remote
