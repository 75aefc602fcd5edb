/*
 * Builds the publisher for log records by combining a fixed exchange description with retry and
 * logger settings, then wraps the result in its own type. Construction errors gain a prefix that
 * names this step.
 */
#include "zeduve/tools/remote/logs-producer/logs_publisher.h"

namespace zeduve::tools::remote::logs_producer {

rabbitmq::ExchangeParams LogsExchange() {
  return {.Name = "logstash",
          .Kind = "topic",
          .Durable = false,
          .AutoDelete = false,
          .Internal = false,
          .NoWait = false,
          .Args = {}};
}

base::Result<std::unique_ptr<LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<rabbitmq::Connection> connection,
    std::vector<rabbitmq::PublisherOption> options) {
  auto publisher = rabbitmq::NewPublisher(
      std::move(connection), LogsExchange(), rabbitmq::PublisherWithRetries(),
      rabbitmq::PublisherWithLogger(nullptr), [&options](rabbitmq::Publisher& p) {
        // `options` is captured by reference, so this callback must run before the function
        // returns. Its entries run in list order, so a later one can override an earlier one.
        for (auto& option : options) option(p);
      });
  if (!publisher) {
    return base::Fail(
        base::Wrap(publisher.error(), "tools logs_producer NewLogsPublisher LogsPublisher failed"));
  }
  return std::make_unique<LogsPublisher>(std::move(*publisher));
}

}  // namespace zeduve::tools::remote::logs_producer
