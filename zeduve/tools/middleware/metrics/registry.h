// A small Prometheus metrics registry and its exposition.
//
// Collectors produce metric families; a `Registry` gathers them sorted by name, and `Encode`
// writes them in the classic text format (0.0.4) or in OpenMetrics 1.0, where counters and
// histogram buckets carry their latest exemplar. Counter, histogram and count-and-sum summary
// vectors keep one series per label-value combination; all are safe for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace zeduve::tools::middleware::metrics {

struct LabelPair {
  std::string name;
  std::string value;
  friend bool operator==(const LabelPair&, const LabelPair&) = default;
};
using Labels = std::vector<LabelPair>;

struct Exemplar {
  Labels labels;
  double value = 0;
  double timestamp = 0;  // seconds since the Unix epoch
};

enum class MetricType { kCounter, kGauge, kHistogram, kSummary };

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
  std::optional<Exemplar> exemplar;
};

// One series: a counter or gauge value, or a histogram's buckets, or a summary's count and sum.
struct Metric {
  Labels labels;  // sorted by name at gathering
  double value = 0;
  std::optional<Exemplar> exemplar;
  std::vector<Bucket> buckets;  // without the +Inf bucket, which is `count`
  double sum = 0;
  uint64_t count = 0;
};

struct MetricFamily {
  std::string name;  // counters end in "_total"
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<Metric> metrics;
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The family names this collector produces; a registry refuses a second collector of a name.
  virtual std::vector<std::string> Names() const = 0;
  virtual std::vector<MetricFamily> Collect() const = 0;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  virtual base::Error Register(std::shared_ptr<Collector> collector) = 0;
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Every family sorted by name, every family's series sorted by labels.
  virtual std::vector<MetricFamily> Gather() const = 0;
};

class Registry final : public Registerer, public Gatherer {
 public:
  base::Error Register(std::shared_ptr<Collector> collector) override;
  std::vector<MetricFamily> Gather() const override;

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_ GUARDED_BY(mu_);
  std::map<std::string, int> names_ GUARDED_BY(mu_);
};

// A registerer that adds `labels` as constant labels to every series of the collectors
// registered through it.
std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner);

// The process-wide default registerer and gatherer (a fresh registry until replaced).
std::shared_ptr<Registerer> DefaultRegisterer();
std::shared_ptr<Gatherer> DefaultGatherer();
void SetDefault(std::shared_ptr<Registerer> registerer, std::shared_ptr<Gatherer> gatherer);

// A family with one series per combination of values of `label_names`.
class Vec : public Collector {
 public:
  Vec(std::string name, std::string help, MetricType type, std::vector<std::string> label_names,
      std::vector<double> buckets = {});

  std::vector<std::string> Names() const override { return {name_}; }
  std::vector<MetricFamily> Collect() const override;

  // Adds `value` to a counter, observes it in a histogram or summary. The exemplar is kept for
  // counters and for the histogram bucket the value falls in.
  void Observe(const std::vector<std::string>& label_values, double value,
               const Labels* exemplar = nullptr);

 private:
  struct Series {
    double value = 0;
    std::optional<Exemplar> exemplar;
    std::vector<uint64_t> bucket_counts;
    std::vector<std::optional<Exemplar>> bucket_exemplars;
    double sum = 0;
    uint64_t count = 0;
  };

  std::string name_;
  std::string help_;
  MetricType type_;
  std::vector<std::string> label_names_;
  std::vector<double> buckets_;
  mutable base::Mutex mu_;
  std::map<std::vector<std::string>, Series> series_ GUARDED_BY(mu_);
};

// `count` bounds starting at `start`, each `factor` times the previous.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

enum class Format { kText, kOpenMetrics };
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::string_view kOpenMetricsContentType =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";

std::string Encode(const std::vector<MetricFamily>& families, Format format);
// Go-style shortest float text, with "+Inf", "-Inf" and "NaN".
std::string FormatFloat(double value);
// gzip of `data`.
base::Result<std::string> Gzip(std::string_view data);

}  // namespace zeduve::tools::middleware::metrics
