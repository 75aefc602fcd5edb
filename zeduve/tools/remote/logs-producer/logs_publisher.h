// The publisher that ships log records: a `Publisher` on the topic exchange "logstash" (not
// durable), with retries, that logs nothing itself so that shipping never produces records of its
// own.
#pragma once

#include <memory>

#include "base/error.h"
#include "zeduve/tools/rabbitmq/publisher.h"

namespace zeduve::tools::remote::logs_producer {

// The exchange log records are published to.
rabbitmq::ExchangeParams LogsExchange();

class LogsPublisher {
 public:
  explicit LogsPublisher(std::unique_ptr<rabbitmq::Publisher> publisher)
      : publisher_(std::move(publisher)) {}

  base::Error Publish(const base::Context& ctx, const std::string& key, bool mandatory,
                      bool immediate, const rabbitmq::Publishing& message) {
    return publisher_->Publish(ctx, key, mandatory, immediate, message);
  }
  bool Broken() const { return publisher_->Broken(); }
  base::Error Close() { return publisher_->Close(); }
  rabbitmq::Publisher& publisher() { return *publisher_; }

 private:
  std::unique_ptr<rabbitmq::Publisher> publisher_;
};

// Fails with "tools logs_producer NewLogsPublisher LogsPublisher failed: ...". `options` are
// applied after the log publisher's own (tests shorten the backoff with them).
base::Result<std::unique_ptr<LogsPublisher>> NewLogsPublisher(
    std::shared_ptr<rabbitmq::Connection> connection,
    std::vector<rabbitmq::PublisherOption> options = {});

}  // namespace zeduve::tools::remote::logs_producer
