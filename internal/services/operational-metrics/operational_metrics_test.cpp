/*
 * Checks the operational metrics through the text that a scrape yields. Each test registers the
 * families in a registry of its own, but the instruments behind them are process-wide and carry
 * over between tests. Operation counts are therefore compared before and after, while the fixed
 * gauge values expect no other load and no open YDB connection in the process.
 */
#include "internal/services/operational-metrics/operational_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace internal::services::operational_metrics {
namespace {

namespace m = zeduve::tools::middleware::metrics;
using ::testing::HasSubstr;

std::string scrape(m::Registry& registry) { return m::Encode(registry.Gather(), m::Format::kText); }

// The count of a histogram series, read from the exposition; 0 when the series is absent.
uint64_t count(const std::string& text, const std::string& kind, const std::string& outcome) {
  // The closing brace and the blank are part of the search, so the number starts right where the
  // match ends.
  const std::string series =
      "ydb_operation_duration_seconds_count{kind=\"" + kind + "\",outcome=\"" + outcome + "\"} ";
  const size_t at = text.find(series);
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + series.size()));
}

TEST(OperationalMetricsTest, OperationsAreCountedByOutcomeAndTheContextTellsCancellations) {
  m::Registry registry;
  ASSERT_FALSE(Register(registry));
  const std::string before = scrape(registry);
  {
    YdbTimer ok(YdbOperation::kQuery, base::Context::Background());
    // An empty error means success. The second call carries an error, which would show up in the
    // "error" count if it were recorded.
    ok.Done({});
    ok.Done(base::Error::New("recorded once only"));
  }
  { YdbTimer failed(YdbOperation::kQuery, base::Context::Background()); }  // abandoned
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  {
    YdbTimer canceled(YdbOperation::kLoad, ctx);
    // The context must end before Done, which reads its state at that moment.
    cancel();
    canceled.Done(base::Error::New("context canceled"));
  }
  const std::string after = scrape(registry);
  EXPECT_EQ(count(after, "query", "ok"), count(before, "query", "ok") + 1);
  EXPECT_EQ(count(after, "query", "error"), count(before, "query", "error") + 1);
  EXPECT_EQ(count(after, "load", "canceled"), count(before, "load", "canceled") + 1);
  EXPECT_EQ(count(after, "load", "error"), count(before, "load", "error"));
}

TEST(OperationalMetricsTest, LoadsAndTheLogQueueAreReadAtEachScrape) {
  m::Registry registry;
  ASSERT_FALSE(Register(registry));
  // Set after Register, so the figures below appear only if the source is looked up at each
  // scrape.
  SetLogQueueSource([] { return LogQueueFigures{.dropped = 7, .waiting = 3}; });
  {
    LoadInProgress load;
    // The newlines on both sides tie the match to a whole line, so a value of 10 does not pass for
    // 1.
    EXPECT_THAT(scrape(registry), HasSubstr("\nydb_loads_in_progress 1\n"));
  }
  const std::string text = scrape(registry);
  EXPECT_THAT(text, HasSubstr("\nydb_loads_in_progress 0\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE ydb_connections_open gauge\nydb_connections_open 0\n"));
  EXPECT_THAT(text, HasSubstr("# TYPE log_shipping_dropped_records_total counter\n"
                              "log_shipping_dropped_records_total 7\n"));
  EXPECT_THAT(text, HasSubstr("\nlog_shipping_queued_records 3\n"));
  SetLogQueueSource({});
  EXPECT_THAT(scrape(registry), HasSubstr("\nlog_shipping_queued_records 0\n"));
  // A second registration in the same registry is refused, not doubled.
  EXPECT_TRUE(Register(registry));
}

}  // namespace
}  // namespace internal::services::operational_metrics
