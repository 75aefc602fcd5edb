/*
 * Factories for the message consumer, each handing ownership to its caller: a router, then a
 * server that receives the caller's share of the connection and refers to that router.
 */
#include "api/amqp/providers.h"

namespace api::amqp {

std::unique_ptr<zeduve::tools::rabbitmq::Router> ProvideRabbitRouter() {
  return std::make_unique<zeduve::tools::rabbitmq::Router>();
}

std::unique_ptr<zeduve::tools::rabbitmq::Server> ProvideRabbitServer(
    std::shared_ptr<zeduve::tools::rabbitmq::Connection> connection,
    const zeduve::tools::rabbitmq::Router& router) {
  return zeduve::tools::rabbitmq::NewServer(std::move(connection), router);
}

}  // namespace api::amqp
