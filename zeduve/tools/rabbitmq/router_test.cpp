/*
 * Checks routing without a broker, first on the trie engine alone and then through a router's
 * groups. The bound handlers only write their names into a shared trace, so comparing that trace
 * with the expected list checks the matches, their order and their repetitions at once.
 */
#include "zeduve/tools/rabbitmq/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zeduve/tools/rabbitmq/server.h"

namespace zeduve::tools::rabbitmq {
namespace {

// Each handler appends its pattern's name to the trace, so a route shows which bindings matched
// and in which order.
ControllerFunc mark(std::vector<std::string>& trace, const std::string& name) {
  // Holds the trace by reference, so the vector must outlive every call of the handler; the name
  // is copied.
  return [&trace, name](DeliveryContext&) { trace.push_back(name); };
}

std::vector<std::string> routeTrace(const RouterEngine& engine, const std::string& key,
                                    std::vector<std::string>& trace) {
  trace.clear();
  // The handlers ignore their context, so it needs no channel or chain. They are called directly,
  // not through Next.
  DeliveryContext dc(base::Context::Background(), {}, nullptr, {}, std::make_shared<NopLogger>());
  for (auto& handler : engine.Route(key)) handler(dc);
  return trace;
}

TEST(TopicRouterEngine, MatchesWordsAndWildcardsInTrieOrder) {
  std::vector<std::string> trace;
  topicRouterEngine engine;
  engine.AddBinding("a.*", {mark(trace, "a.*")});
  engine.AddBinding("a.#", {mark(trace, "a.#")});
  engine.AddBinding("a.b", {mark(trace, "a.b")});
  engine.AddBinding("#.c", {mark(trace, "#.c")});
  engine.AddBinding("x.*.z", {mark(trace, "x.*.z"), mark(trace, "x.*.z second")});

  const struct {
    std::string key;
    std::vector<std::string> want;
  } cases[] = {
      // "#" children come first, then "*", then the literal word.
      {"a.b", {"a.#", "a.*", "a.b"}},
      {"a", {"a.#"}},
      {"a.b.c", {"#.c", "a.#"}},
      {"c", {"#.c"}},
      {"x.y.z", {"x.*.z", "x.*.z second"}},
      {"x.y", {}},
      {"b", {}},
      {"", {}},
  };
  // For "a.b.c" the root's "#" takes "a.b" and leaves "c", giving "#.c"; then "a" is followed and
  // its "#" takes "b.c". "a.*" fails because "c" is left over. The empty key is one empty word,
  // which no binding here accepts.
  for (const auto& c : cases) {
    EXPECT_EQ(routeTrace(engine, c.key, trace), c.want) << "key " << c.key;
  }
}

TEST(TopicRouterEngine, RebindingReplacesAndSeveralPathsRepeat) {
  std::vector<std::string> trace;
  topicRouterEngine engine;
  engine.AddBinding("a.b", {mark(trace, "old")});
  engine.AddBinding("a.b", {mark(trace, "new")});
  EXPECT_EQ(routeTrace(engine, "a.b", trace), std::vector<std::string>{"new"});

  // "#.#" reaches the same node along several splits of the key: once per path.
  topicRouterEngine twice;
  twice.AddBinding("#.#", {mark(trace, "#.#")});
  // Either the first "#" takes nothing and the second takes "k", or the first takes "k" and the
  // second nothing: two paths, two entries.
  EXPECT_EQ(routeTrace(twice, "k", trace), (std::vector<std::string>{"#.#", "#.#"}));
}

TEST(Router, GroupsKeepOrderAndBindings) {
  std::vector<std::string> trace;
  Router router;
  RouterGroup& first = router.Group({.Name = "q1"}, {.Name = "e1", .Kind = "topic"}, {}, {});
  first.Route("a.*", mark(trace, "h1")).Route("b.#", mark(trace, "h2"), mark(trace, "h3"));
  // Adding a second group must leave the reference to the first usable, as the checks below do use
  // it.
  router.Group({.Name = "q2"}, {.Name = "e2", .Kind = "topic"}, {}, {}, GroupWithWorkers(3));

  ASSERT_EQ(router.queuesGroups().size(), 2u);
  EXPECT_EQ(first.bindings(), (std::vector<std::string>{"a.*", "b.#"}));
  EXPECT_EQ(first.workers(), 1);
  EXPECT_EQ(router.queuesGroups()[1]->workers(), 3);
  // "#" takes both "x" and "y", and the two handlers of one pattern run in the order they were
  // given.
  EXPECT_EQ(routeTrace(first.engine(), "b.x.y", trace), (std::vector<std::string>{"h2", "h3"}));
}

}  // namespace
}  // namespace zeduve::tools::rabbitmq
