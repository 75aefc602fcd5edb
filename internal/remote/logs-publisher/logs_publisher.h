// This service's constructor of the log publisher, as the component container offers it. Nothing
// asks for it: the system logger's broker output builds its own.
#pragma once

#include <memory>

#include "base/error.h"
#include "zeduve/tools/rabbitmq/connection.h"
#include "zeduve/tools/remote/logs-producer/logs_publisher.h"

namespace internal::remote::logs_publisher {

// Fails with "logs_publisher NewLogsPublisher NewLogsPublisher failed: ...".
base::Result<std::shared_ptr<zeduve::tools::remote::logs_producer::LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<zeduve::tools::rabbitmq::Connection> connection);

}  // namespace internal::remote::logs_publisher
