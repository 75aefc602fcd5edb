/*
 * Stores observations per label combination, gathers them into sorted families and writes those as
 * exposition text. An observation lands in a `Vec` series under that vector's own lock;
 * `Registry::Gather` later asks each registered collector for a snapshot, sorts it, and `Encode`
 * turns the result into text without touching shared state. Constant labels are added on the way
 * out by a decorator around the collector, so the vectors themselves know nothing of them. The
 * process-wide default pair is swapped atomically and needs no lock.
 */
#include "zeduve/tools/middleware/metrics/registry.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

namespace zeduve::tools::middleware::metrics {
namespace {

// Decorates a collector so that its series gain constant labels at collection time. The labels are
// appended at the end, which is fine because `Registry::Gather` sorts each series' labels by name
// afterwards. Names pass through unchanged, so duplicates are still detected when two collectors
// differ just in constant labels.
class Labeling final : public Collector {
 public:
  Labeling(Labels labels, std::shared_ptr<Collector> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}
  std::vector<std::string> Names() const override { return inner_->Names(); }
  std::vector<MetricFamily> Collect() const override {
    auto families = inner_->Collect();
    for (auto& family : families) {
      for (auto& metric : family.metrics) {
        metric.labels.insert(metric.labels.end(), labels_.begin(), labels_.end());
      }
    }
    return families;
  }

 private:
  Labels labels_;
  std::shared_ptr<Collector> inner_;
};

// Holds no collectors of its own: it wraps each one in `Labeling` and hands it to the inner
// registerer, whose error it returns. Wrapping registerers can therefore be nested, each layer
// adding its labels.
class WrappingRegisterer final : public Registerer {
 public:
  WrappingRegisterer(Labels labels, std::shared_ptr<Registerer> inner)
      : labels_(std::move(labels)), inner_(std::move(inner)) {}
  base::Error Register(std::shared_ptr<Collector> collector) override {
    return inner_->Register(std::make_shared<Labeling>(labels_, std::move(collector)));
  }

 private:
  Labels labels_;
  std::shared_ptr<Registerer> inner_;
};

struct Defaults {
  std::shared_ptr<Registerer> registerer;
  std::shared_ptr<Gatherer> gatherer;
};

// Registerer and gatherer sit in one immutable object that is replaced as a whole, so a load never
// sees one half of an old pair with one half of a new one. The first call creates a single
// registry that plays both roles.
std::atomic<std::shared_ptr<const Defaults>>& defaults() {
  static std::atomic<std::shared_ptr<const Defaults>> value = [] {
    auto registry = std::make_shared<Registry>();
    return std::make_shared<const Defaults>(Defaults{registry, registry});
  }();
  return value;
}

// Backslash and newline are escaped in either mode, since a raw newline would end the exposition
// line early. Double quotes are escaped on request: label values need it, as does help text in
// OpenMetrics, while help text in the classic format keeps them.
std::string escape(std::string_view text, bool quotes) {
  std::string out;
  for (char ch : text) {
    if (ch == '\\')
      out += "\\\\";
    else if (ch == '\n')
      out += "\\n";
    else if (ch == '"' && quotes)
      out += "\\\"";
    else
      out.push_back(ch);
  }
  return out;
}

// A series without labels yields an empty string, not "{}". `extra` is written last and serves the
// "le" label of histogram buckets, as in {path="/a",le="0.5"}, without copying the label list.
std::string labelText(const Labels& labels, const LabelPair* extra = nullptr) {
  if (labels.empty() && extra == nullptr) return {};
  std::string out = "{";
  bool first = true;
  auto add = [&](const LabelPair& pair) {
    if (!first) out += ",";
    first = false;
    out += pair.name + "=\"" + escape(pair.value, true) + "\"";
  };
  for (const auto& pair : labels) add(pair);
  if (extra) add(*extra);
  return out + "}";
}

// OpenMetrics numbers: integral values keep a ".0" so that they read as floats.
std::string omFloat(double value) {
  std::string text = FormatFloat(value);
  // 2 becomes "2.0", while "0.5" and "1e+20" already read as floats; "NaN" and "+Inf" must stay as
  // they are.
  if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string exemplarText(const std::optional<Exemplar>& exemplar) {
  if (!exemplar) return {};
  return fmt::format(" # {} {} {:.3f}", labelText(exemplar->labels), omFloat(exemplar->value),
                     exemplar->timestamp);
}

}  // namespace

base::Error Registry::Register(std::shared_ptr<Collector> collector) {
  base::MutexLock lock(mu_);
  const auto names = collector->Names();
  // All names are checked before the first is recorded, so a refused collector leaves no names
  // behind.
  for (const auto& name : names) {
    if (names_.contains(name)) {
      return base::Errorf("duplicate metrics collector registration attempted: {}", name);
    }
  }
  for (const auto& name : names) names_[name] = 1;
  collectors_.push_back(std::move(collector));
  return {};
}

std::vector<MetricFamily> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // Only the pointers are copied under the lock. Collecting outside it keeps a slow collector
    // from blocking registration, and the copies keep the collectors alive meanwhile.
    base::MutexLock lock(mu_);
    collectors = collectors_;
  }
  std::vector<MetricFamily> families;
  for (const auto& collector : collectors) {
    for (auto& family : collector->Collect()) families.push_back(std::move(family));
  }
  std::sort(families.begin(), families.end(),
            [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  // Labels must be sorted before the series are, because the comparison below goes by position:
  // value i of one series is compared with value i of the other. If all shared positions are
  // equal, the series with fewer labels comes first.
  for (auto& family : families) {
    for (auto& metric : family.metrics) {
      std::sort(metric.labels.begin(), metric.labels.end(),
                [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
    }
    std::sort(family.metrics.begin(), family.metrics.end(), [](const Metric& a, const Metric& b) {
      for (size_t i = 0; i < std::min(a.labels.size(), b.labels.size()); ++i) {
        if (a.labels[i].value != b.labels[i].value) return a.labels[i].value < b.labels[i].value;
      }
      return a.labels.size() < b.labels.size();
    });
  }
  return families;
}

std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> inner) {
  return std::make_shared<WrappingRegisterer>(std::move(labels), std::move(inner));
}

std::shared_ptr<Registerer> DefaultRegisterer() { return defaults().load()->registerer; }
std::shared_ptr<Gatherer> DefaultGatherer() { return defaults().load()->gatherer; }
void SetDefault(std::shared_ptr<Registerer> registerer, std::shared_ptr<Gatherer> gatherer) {
  defaults().store(
      std::make_shared<const Defaults>(Defaults{std::move(registerer), std::move(gatherer)}));
}

Vec::Vec(std::string name, std::string help, MetricType type, std::vector<std::string> label_names,
         std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)),
      buckets_(std::move(buckets)) {}

void Vec::Observe(const std::vector<std::string>& label_values, double value,
                  const Labels* exemplar) {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  base::MutexLock lock(mu_);
  // Creates the series on its first observation. The values must come in the order of the label
  // names, since the vector of values is itself the key.
  Series& s = series_[label_values];
  switch (type_) {
    case MetricType::kCounter:
    case MetricType::kGauge:
      s.value += value;
      if (exemplar && type_ == MetricType::kCounter) s.exemplar = Exemplar{*exemplar, value, now};
      break;
    case MetricType::kHistogram: {
      // Sizes the vectors on the first observation and changes nothing later. Exemplars get one
      // slot more than counts: the extra one belongs to +Inf, whose count is the series' `count`.
      s.bucket_counts.resize(buckets_.size());
      s.bucket_exemplars.resize(buckets_.size() + 1);
      // Finds the first bound not below the value, so bounds are inclusive. With bounds 0.1, 0.15
      // and 0.225, the value 0.15 gives index 1, and 0.3 gives 3, the +Inf slot. Counts are kept
      // per bucket here and summed up in `Collect`.
      size_t at = std::lower_bound(buckets_.begin(), buckets_.end(), value) - buckets_.begin();
      if (at < buckets_.size()) ++s.bucket_counts[at];
      if (exemplar) s.bucket_exemplars[at] = Exemplar{*exemplar, value, now};
      [[fallthrough]];
    }
    case MetricType::kSummary:
      s.sum += value;
      ++s.count;
      break;
  }
}

// Copies every series under the lock, so a histogram's buckets, sum and count belong together. A
// vector without observations still yields its family, with no series in it.
std::vector<MetricFamily> Vec::Collect() const {
  MetricFamily family{name_, help_, type_, {}};
  base::MutexLock lock(mu_);
  for (const auto& [values, s] : series_) {
    Metric metric;
    for (size_t i = 0; i < label_names_.size() && i < values.size(); ++i) {
      metric.labels.push_back({label_names_[i], values[i]});
    }
    metric.value = s.value;
    metric.exemplar = s.exemplar;
    metric.sum = s.sum;
    metric.count = s.count;
    uint64_t cumulative = 0;
    for (size_t i = 0; i < buckets_.size(); ++i) {
      // Turns per-bucket counts into running totals: 1, 0, 2 become 1, 1, 3. The size checks
      // matter for a vector that has bounds but is no histogram, as `Observe` sizes these slots
      // for histograms alone.
      cumulative += i < s.bucket_counts.size() ? s.bucket_counts[i] : 0;
      metric.buckets.push_back(
          {buckets_[i], cumulative,
           i < s.bucket_exemplars.size() ? s.bucket_exemplars[i] : std::nullopt});
    }
    if (type_ == MetricType::kHistogram && s.bucket_exemplars.size() > buckets_.size()) {
      metric.exemplar = s.bucket_exemplars[buckets_.size()];  // the +Inf bucket's
    }
    family.metrics.push_back(std::move(metric));
  }
  return {family};
}

// Each bound is computed from `start` and not from the previous rounded bound, so rounding errors
// do not pile up. A count of zero or less gives no bounds.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> buckets;
  // Rounded to 12 significant digits, so that 0.1 * 1.5 is the bound 0.15 and not the product's
  // binary neighbour 0.15000000000000002.
  for (int i = 0; i < count; ++i) {
    buckets.push_back(std::stod(fmt::format("{:.12g}", start * std::pow(factor, i))));
  }
  return buckets;
}

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // `to_chars` writes the shortest text that reads back as the same double, at most 24 characters,
  // and no terminator; hence the string is built from the end pointer.
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

std::string Encode(const std::vector<MetricFamily>& families, Format format) {
  const bool om = format == Format::kOpenMetrics;
  std::string out;
  for (const auto& family : families) {
    std::string name = family.name;
    if (om && family.type == MetricType::kCounter && name.ends_with("_total")) {
      // OpenMetrics names a counter family without the suffix but its samples with it:
      // "hits_total" is announced as "hits", while the sample lines below keep using
      // `family.name`.
      name.resize(name.size() - 6);
    }
    const char* type = "counter";
    if (family.type == MetricType::kGauge) type = "gauge";
    if (family.type == MetricType::kHistogram) type = "histogram";
    if (family.type == MetricType::kSummary) type = "summary";
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, escape(family.help, om), name, type);
    auto number = [om](double v) { return om ? omFloat(v) : FormatFloat(v); };
    for (const auto& m : family.metrics) {
      const std::string labels = labelText(m.labels);
      switch (family.type) {
        case MetricType::kCounter:
          out += fmt::format("{}{} {}{}\n", family.name, labels, number(m.value),
                             om ? exemplarText(m.exemplar) : "");
          break;
        case MetricType::kGauge:
          out += fmt::format("{}{} {}\n", family.name, labels, number(m.value));
          break;
        case MetricType::kHistogram: {
          for (const auto& bucket : m.buckets) {
            const LabelPair le{"le",
                               om ? omFloat(bucket.upper_bound) : FormatFloat(bucket.upper_bound)};
            out += fmt::format("{}_bucket{} {}{}\n", family.name, labelText(m.labels, &le),
                               bucket.cumulative_count, om ? exemplarText(bucket.exemplar) : "");
          }
          // The +Inf bucket is not among `buckets`: its cumulative count is the total count, and
          // its exemplar travels in the series' own exemplar field. The sum and count lines are
          // then shared with summaries.
          const LabelPair inf{"le", "+Inf"};
          out += fmt::format("{}_bucket{} {}{}\n", family.name, labelText(m.labels, &inf), m.count,
                             om ? exemplarText(m.exemplar) : "");
          [[fallthrough]];
        }
        case MetricType::kSummary:
          out += fmt::format("{}_sum{} {}\n{}_count{} {}\n", family.name, labels, number(m.sum),
                             family.name, labels, m.count);
          break;
      }
    }
  }
  // OpenMetrics requires this end marker, even when there are no families.
  if (om) out += "# EOF\n";
  return out;
}

base::Result<std::string> Gzip(std::string_view data) {
  z_stream stream{};
  // Window bits of 15 select the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    return base::Fail(base::Error::New("gzip: deflateInit2 failed"));
  }
  // The bound depends on the parameters set above, so it must be asked for after initialization. A
  // buffer of that size lets one `deflate` call with Z_FINISH complete the stream.
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  // Runs before the result is checked so that zlib's state is released on failure too; `total_out`
  // has been read by then.
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) return base::Fail(base::Error::New("gzip: deflate failed"));
  return out;
}

}  // namespace zeduve::tools::middleware::metrics
