/*
 * Checks the method and code labels against tables of inputs, then takes one counter through
 * registration, observation and gathering to the text of both exposition formats. The expected
 * strings pin the order of series and labels as well as the spelling of numbers and exemplars.
 */
#include "zeduve/tools/middleware/metrics/metrics.h"

#include <gtest/gtest.h>

namespace zeduve::tools::middleware::metrics {
namespace {

TEST(MetricsLabelsTest, MethodAndCodeAreSanitized) {
  const std::pair<std::string, std::string> methods[] = {
      {"GET", "get"},       {"get", "get"},         {"Get", "unknown"},   {"PATCH", "patch"},
      {"notify", "notify"}, {"OPTIONS", "options"}, {"MKCOL", "unknown"}, {"", "unknown"},
  };
  for (const auto& [method, label] : methods) EXPECT_EQ(sanitizeMethod(method), label) << method;
  const std::pair<int, std::string> codes[] = {
      {0, "200"}, {100, "100"}, {404, "404"}, {599, "599"}, {99, "unknown"}, {600, "unknown"},
  };
  for (const auto& [code, label] : codes) EXPECT_EQ(sanitizeCode(code), label) << code;
}

TEST(MetricsRegistryTest, FamiliesRegisterOnceAndCarryConstantLabels) {
  auto registry = std::make_shared<Registry>();
  auto wrapped = WrapRegistererWith({{"service", "svc"}}, registry);
  auto counter = std::make_shared<Vec>("hits_total", "Hits.", MetricType::kCounter,
                                       std::vector<std::string>{"path"});
  EXPECT_FALSE(wrapped->Register(counter));
  EXPECT_TRUE(wrapped->Register(counter));  // a second family of the same name is refused
  const Labels exemplar{{"traceID", "ab"}};
  counter->Observe({"/b"}, 1, &exemplar);
  // Observed after "/b" yet expected before it: series come out by label value, not in the order
  // of observation.
  counter->Observe({"/a"}, 2);
  EXPECT_EQ(
      Encode(registry->Gather(), Format::kText),
      "# HELP hits_total Hits.\n# TYPE hits_total counter\n"
      "hits_total{path=\"/a\",service=\"svc\"} 2\nhits_total{path=\"/b\",service=\"svc\"} 1\n");
  const std::string om = Encode(registry->Gather(), Format::kOpenMetrics);
  // The exact comparison stops before the "/b" line, because that line ends in an exemplar
  // timestamp read from the clock; the search below matches it up to the timestamp.
  EXPECT_EQ(
      om.substr(0, om.find("hits_total{path=\"/b\"")),
      "# HELP hits Hits.\n# TYPE hits counter\nhits_total{path=\"/a\",service=\"svc\"} 2.0\n");
  EXPECT_NE(om.find("hits_total{path=\"/b\",service=\"svc\"} 1.0 # {traceID=\"ab\"} 1.0 "),
            std::string::npos);
  // Comparing doubles exactly works because each bound is rounded to 12 digits before it is
  // stored.
  EXPECT_EQ(ExponentialBuckets(0.1, 1.5, 5),
            (std::vector<double>{0.1, 0.15, 0.225, 0.3375, 0.50625}));
}

}  // namespace
}  // namespace zeduve::tools::middleware::metrics
