/*
 * Stores handler chains in a trie keyed by the words of a topic pattern, and finds them again by
 * walking the trie with the words of a routing key. Patterns and keys go through the same
 * splitting, so their words line up. A group records each pattern beside its trie, which lets the
 * server bind the queue with the same patterns that route its deliveries. The router owns its
 * groups and hands out references to them.
 */
#include "zeduve/tools/rabbitmq/router.h"

#include <span>
#include <string_view>

namespace zeduve::tools::rabbitmq {
namespace {

// Keeps empty words: "a..b" gives "a", "", "b", and an empty text gives one empty word, so the
// result has at least one element.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    words.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return words;
    start = dot + 1;
  }
}

// Appends the handlers of every node where the key can end. A node reached along two paths is
// appended twice.
void match(const topicRouterTrieNode& node, std::span<const std::string> words,
           std::vector<ControllerFunc>& out) {
  const auto hash = node.children.find("#");
  if (words.empty()) {
    // "#" may stand for zero words, so "a.#" also matches the key "a".
    if (hash != node.children.end()) match(*hash->second, words, out);
    out.insert(out.end(), node.bindings.begin(), node.bindings.end());
    return;
  }
  if (hash != node.children.end()) {
    // Tries every number of words "#" can take, up to all of them. For "#.c" and the key "a.b.c",
    // taking two leaves "c", which the child then matches.
    for (size_t consumed = 0; consumed <= words.size(); ++consumed) {
      match(*hash->second, words.subspan(consumed), out);
    }
  }
  // At least one word is left here, which subspan(1) and front() below require.
  if (const auto star = node.children.find("*"); star != node.children.end()) {
    match(*star->second, words.subspan(1), out);
  }
  if (const auto word = node.children.find(words.front()); word != node.children.end()) {
    match(*word->second, words.subspan(1), out);
  }
}

}  // namespace

void topicRouterEngine::AddBinding(const std::string& pattern,
                                   std::vector<ControllerFunc> handlers) {
  topicRouterTrieNode* node = routingTrieRoot_.get();
  for (const std::string& word : splitWords(pattern)) {
    // operator[] inserts an empty pointer for a new word, which the next check fills; patterns
    // with a common prefix share its nodes.
    auto& child = node->children[word];
    if (!child) {
      child = std::make_unique<topicRouterTrieNode>();
      child->word = word;
    }
    node = child.get();
  }
  // Only the last node gets handlers. Nodes along the way stay empty, so "x.*.z" gives nothing for
  // the key "x.y".
  node->bindings = std::move(handlers);
}

std::vector<ControllerFunc> topicRouterEngine::Route(const std::string& key) const {
  std::vector<ControllerFunc> handlers;
  const std::vector<std::string> words = splitWords(key);
  match(*routingTrieRoot_, words, handlers);
  return handlers;
}

RouterGroup::RouterGroup(QueueParams queue, ExchangeParams exchange, QualityOfService qos,
                         ConsumerParams consumer)
    : engine_(std::make_unique<topicRouterEngine>()),
      exchangeParams_(std::move(exchange)),
      queueParams_(std::move(queue)),
      qos_(qos),
      queueConsumerParams_(std::move(consumer)) {}

RouterGroup& RouterGroup::RouteHandlers(const std::string& pattern,
                                        std::vector<ControllerFunc> handlers) {
  // The server passes this list to QueueBind; the trie alone would not make the broker deliver
  // anything.
  bindings_.push_back(pattern);
  engine_->AddBinding(pattern, std::move(handlers));
  return *this;
}

GroupOption GroupWithWorkers(int workers) {
  // Zero and negative counts become 1, since the server opens one channel per worker and would
  // otherwise never consume the queue.
  return [workers](RouterGroup& group) { group.workers_ = workers < 1 ? 1 : workers; };
}

RouterGroup& Router::addGroup(QueueParams queue, ExchangeParams exchange, QualityOfService qos,
                              ConsumerParams consumer, const std::vector<GroupOption>& options) {
  auto group = std::make_unique<RouterGroup>(std::move(queue), std::move(exchange), qos,
                                             std::move(consumer));
  for (auto& option : options) option(*group);
  // Held by pointer, so references returned earlier stay valid when the vector grows.
  queuesGroups_.push_back(std::move(group));
  return *queuesGroups_.back();
}

}  // namespace zeduve::tools::rabbitmq
