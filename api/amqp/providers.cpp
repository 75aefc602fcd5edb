#include "api/amqp/providers.h"

namespace api::amqp {

std::shared_ptr<zeduve::tools::rabbitmq::Router> ProvideRabbitRouter() {
  return std::make_shared<zeduve::tools::rabbitmq::Router>();
}

std::shared_ptr<zeduve::tools::rabbitmq::Server> ProvideRabbitServer(
    std::shared_ptr<zeduve::tools::rabbitmq::Connection> connection,
    std::shared_ptr<zeduve::tools::rabbitmq::Router> router) {
  return zeduve::tools::rabbitmq::NewServer(std::move(connection), std::move(router));
}

}  // namespace api::amqp
