// The consuming side: routing delivered messages by their routing key to chains of handlers.
//
// A `Router` holds queue groups; each `RouterGroup` binds one queue to one exchange with topic
// patterns and routes every delivery of that queue through a topic trie: patterns and keys are
// split at ".", "*" matches exactly one word and "#" zero or more words. A key that matches
// several patterns receives all their handlers, in the trie's match order.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zeduve/tools/rabbitmq/types.h"

namespace zeduve::tools::rabbitmq {

class DeliveryContext;
using ControllerFunc = std::function<void(DeliveryContext&)>;

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct QualityOfService {
  int PrefetchCount = 0;
  int PrefetchSize = 0;
};

struct ConsumerParams {
  std::string ConsumerName;
  bool AutoAck = false;
  Table ConsumerArgs;
};
// NOLINTEND(readability-identifier-naming)

class RouterEngine {
 public:
  virtual ~RouterEngine() = default;
  // Binds `handlers` to `pattern`, replacing handlers bound to the same pattern before.
  virtual void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) = 0;
  // The handlers to run for a message with routing key `key`, in match order.
  virtual std::vector<ControllerFunc> Route(const std::string& key) const = 0;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
struct topicRouterTrieNode {
  std::string word;
  std::map<std::string, std::unique_ptr<topicRouterTrieNode>> children;
  std::vector<ControllerFunc> bindings;
};

// The topic trie. Not thread-safe for writes: bind everything before serving; `Route` may then be
// called from any thread.
// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
class topicRouterEngine final : public RouterEngine {
 public:
  topicRouterEngine() : routingTrieRoot_(std::make_unique<topicRouterTrieNode>()) {}
  void AddBinding(const std::string& pattern, std::vector<ControllerFunc> handlers) override;
  std::vector<ControllerFunc> Route(const std::string& key) const override;

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  std::unique_ptr<topicRouterTrieNode> routingTrieRoot_;
};

class RouterGroup;
using GroupOption = std::function<void(RouterGroup&)>;

class RouterGroup {
 public:
  RouterGroup(QueueParams queue, ExchangeParams exchange, QualityOfService qos,
              ConsumerParams consumer);

  // Appends `pattern` to the bindings and binds `handlers` to it; returns this group, so calls
  // chain.
  template <class... Handlers>
  RouterGroup& Route(const std::string& pattern, Handlers&&... handlers) {
    return RouteHandlers(pattern, {ControllerFunc(std::forward<Handlers>(handlers))...});
  }
  RouterGroup& RouteHandlers(const std::string& pattern, std::vector<ControllerFunc> handlers);

  const RouterEngine& engine() const { return *engine_; }
  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  const ExchangeParams& exchangeParams() const { return exchangeParams_; }
  const QueueParams& queueParams() const { return queueParams_; }
  const QualityOfService& qos() const { return qos_; }
  const ConsumerParams& queueConsumerParams() const { return queueConsumerParams_; }
  int workers() const { return workers_; }
  const std::vector<std::string>& bindings() const { return bindings_; }

 private:
  friend GroupOption GroupWithWorkers(int workers);

  std::unique_ptr<RouterEngine> engine_;
  ExchangeParams exchangeParams_;
  QueueParams queueParams_;
  QualityOfService qos_;
  ConsumerParams queueConsumerParams_;
  // NOLINTEND(readability-identifier-naming)
  int workers_ = 1;
  std::vector<std::string> bindings_;
};

// Consumes the group's queue with `workers` channels (at least 1), each served by one worker.
GroupOption GroupWithWorkers(int workers);

class Router {
 public:
  // Creates a group with a new empty trie and one worker, applies the options and appends it.
  // The group lives as long as the router.
  template <class... Options>
  RouterGroup& Group(const QueueParams& queue, const ExchangeParams& exchange, QualityOfService qos,
                     const ConsumerParams& consumer, Options&&... options) {
    return addGroup(queue, exchange, qos, consumer,
                    {GroupOption(std::forward<Options>(options))...});
  }

  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  const std::vector<std::unique_ptr<RouterGroup>>& queuesGroups() const { return queuesGroups_; }

 private:
  RouterGroup& addGroup(QueueParams queue, ExchangeParams exchange, QualityOfService qos,
                        ConsumerParams consumer, const std::vector<GroupOption>& options);

  std::vector<std::unique_ptr<RouterGroup>> queuesGroups_;
  // NOLINTEND(readability-identifier-naming)
};

}  // namespace zeduve::tools::rabbitmq
