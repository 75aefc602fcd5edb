// The consumer side of the broker as the component container offers it: an empty router and a
// server on the shared connection. This service registers both but never starts the server.
#pragma once

#include <memory>

#include "zeduve/tools/rabbitmq/connection.h"
#include "zeduve/tools/rabbitmq/router.h"
#include "zeduve/tools/rabbitmq/server.h"

namespace api::amqp {

// A router without groups.
std::unique_ptr<zeduve::tools::rabbitmq::Router> ProvideRabbitRouter();

// A consumer server on `connection` with `router` (borrowed: it must outlive the server) and no
// options.
std::unique_ptr<zeduve::tools::rabbitmq::Server> ProvideRabbitServer(
    std::shared_ptr<zeduve::tools::rabbitmq::Connection> connection,
    const zeduve::tools::rabbitmq::Router& router);

}  // namespace api::amqp
