// The consumer server: binds the router's groups on the shared connection and serves deliveries.
//
// `ListenAndServe` declares each group's exchange and queue, binds the queue with the group's
// patterns, opens one channel per worker and consumes on each; every worker hands its deliveries,
// one at a time, to the handler chain that the group's trie picks by routing key. After every
// reconnection of the connection it binds and consumes again. `Shutdown` cancels the consumers,
// waits for the workers and closes the connection.
//
// `DeliveryContext` carries one delivery through its handler chain, with the server's context
// (cancellation and values) and acknowledgement helpers that log what went wrong.
#pragma once

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "zeduve/tools/rabbitmq/connection.h"
#include "zeduve/tools/rabbitmq/router.h"

namespace zeduve::tools::rabbitmq {

class DeliveryContext {
 public:
  DeliveryContext(base::Context ctx, rabbitmq::Delivery delivery,
                  std::shared_ptr<BrokerChannel> channel, std::vector<ControllerFunc> handlers,
                  std::shared_ptr<Logger> logger);

  // The server's context: its deadline, cancellation and values.
  const base::Context& context() const { return ctx_; }

  // Runs the remaining handlers in order; stops after a handler that rejected the delivery. A
  // handler may call it to run the rest of the chain before it continues.
  void Next();
  // Decodes the body as JSON into `target`.
  base::Error BindJSON(boost::json::value& target) const;
  // Decodes the body as JSON and converts it with `boost::json::value_to<T>`.
  template <class T>
  base::Error BindJSON(T& target) const {
    boost::json::value value;
    if (base::Error err = BindJSON(value)) return err;
    try {
      target = boost::json::value_to<T>(value);
    } catch (const std::exception& e) {
      return base::Wrap(base::Error::New(e.what()),
                        "tools rabbitmq DeliveryContext BindJSON Unmarshal failed");
    }
    return {};
  }
  // Acknowledges this delivery once; true when it is (or already was) acknowledged.
  bool Ack();
  // Rejects this delivery (requeued when `requeue`) and stops the chain; `err` is the handler's
  // reason, logged at error level. False when it was already acknowledged or rejected, or the
  // rejection failed.
  bool Nack(bool requeue, const base::Error& err);

  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  rabbitmq::Delivery Delivery;
  std::shared_ptr<BrokerChannel> Channel;
  bool Acked = false;
  bool Nacked = false;
  // NOLINTEND(readability-identifier-naming)

 private:
  base::Context ctx_;
  std::vector<ControllerFunc> handlers_;
  int8_t index_ = -1;
  std::shared_ptr<Logger> logger_;
};

class Server;
using ServerOption = std::function<void(Server&)>;

class Server {
 public:
  // Borrows `router`, which must outlive the server.
  Server(std::shared_ptr<Connection> conn, const Router& router);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the connection closes (no error after `Shutdown` or `Close`), a reconnection
  // fails, a binding fails or `ctx` ends. Call once.
  base::Error ListenAndServe(const base::Context& ctx);
  // Cancels every consumer, waits for the workers (or `ctx`: "tools rabbitmq Server Shutdown
  // interrupted") and closes the connection.
  base::Error Shutdown(const base::Context& ctx);

  // NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
  std::shared_ptr<Connection> Conn;

 private:
  friend ServerOption ServerWithLogger(std::shared_ptr<Logger> logger);

  base::Error bindGroup(const RouterGroup& group);
  base::Result<std::shared_ptr<BrokerChannel>> newChannel();
  void worker(const base::Context& ctx, const RouterGroup& group,
              const std::shared_ptr<BrokerChannel>& channel,
              const std::shared_ptr<DeliveryStream>& stream);
  void joinWorkers();

  const Router& router_;
  base::Mutex mu_;
  // NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
  std::map<const RouterGroup*, std::vector<std::shared_ptr<BrokerChannel>>> routerGroupChannels_
      GUARDED_BY(mu_);
  std::map<const BrokerChannel*, std::string> consumer_tags_ GUARDED_BY(mu_);
  int workersWG_ GUARDED_BY(mu_) = 0;
  // NOLINTEND(readability-identifier-naming)
  base::CondVar workers_done_;  // a worker ended
  std::vector<std::thread> workers_ GUARDED_BY(mu_);
  std::shared_ptr<Logger> logger_;
};

// Logs through `logger` (the fallback logger by default; an empty one logs nothing).
ServerOption ServerWithLogger(std::shared_ptr<Logger> logger);

template <class... Options>
std::unique_ptr<Server> NewServer(std::shared_ptr<Connection> conn, const Router& router,
                                  Options&&... options) {
  auto server = std::make_unique<Server>(std::move(conn), router);
  (ServerOption(std::forward<Options>(options))(*server), ...);
  return server;
}

}  // namespace zeduve::tools::rabbitmq
