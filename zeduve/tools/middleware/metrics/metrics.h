// Request metrics of the HTTP service: request count, latency histogram, request and response
// size summaries, labelled by method, status code and route pattern, with the request's trace
// identifier as exemplar, and the exposition handler that serves them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/router.h"
#include "zeduve/tools/middleware/metrics/registry.h"

namespace zeduve::tools::middleware::metrics {

using LabelValueFromCtx = std::function<std::string(base::http::RequestContext&)>;

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct options {
  std::function<std::optional<Labels>(const base::Context&)> exemplarGetter =
      [](const base::Context&) { return std::optional<Labels>(); };
  std::map<std::string, LabelValueFromCtx> extraLabelsFromCtx;
  std::vector<std::shared_ptr<Collector>> collectors;  // the process collector by default
  std::optional<Labels> registererLabels;
  std::shared_ptr<Registerer> registerer;  // a new private registry by default
  std::shared_ptr<Gatherer> gatherer;      // the same registry
  bool makeRegistryDefault = true;
};
// NOLINTEND(readability-identifier-naming)

class Option {
 public:
  virtual ~Option() = default;
  virtual void apply(options& o) const = 0;
};

// NOLINTNEXTLINE(readability-identifier-naming): the name the platform knows it by
class optionApplyFunc final : public Option {
 public:
  explicit optionApplyFunc(std::function<void(options&)> f) : f_(std::move(f)) {}
  void apply(options& o) const override { f_(o); }

 private:
  std::function<void(options&)> f_;
};

// Adds the label service=`name` to every series.
std::shared_ptr<Option> WithServiceName(const std::string& name);
// Stamps observations with {traceID="<32 hex digits>"} of the context's span.
std::shared_ptr<Option> WithTraceIDExemplar();

// Created by `NewMetricsFactory` only: the middleware it returns keep it alive.
class MetricsFactory : public std::enable_shared_from_this<MetricsFactory> {
 public:
  explicit MetricsFactory(options o) : options_(std::move(o)) {}

  base::http::HandlerFunc RequestsTotal();
  base::http::HandlerFunc RequestDuration();
  base::http::HandlerFunc RequestSize();
  base::http::HandlerFunc ResponseSize();
  // The exposition handler: OpenMetrics for scrapers that accept it, the text format otherwise,
  // gzip-compressed when accepted.
  base::http::HandlerFunc Metrics();

  // "code", "method", "path" and the extra labels of one request, in that order of values.
  std::vector<std::string> labels(base::http::RequestContext& c) const;

 private:
  base::http::HandlerFunc observe(const std::shared_ptr<Vec>& vec,
                                  const std::function<double(base::http::RequestContext&)>& value,
                                  bool measures_duration);
  std::vector<std::string> labelNames() const;

  options options_;
};

// Applies the options in order after the defaults, registers the collectors (aborting on
// failure) and, unless told otherwise, makes the registry the process-wide default.
std::shared_ptr<MetricsFactory> NewMetricsFactory(const std::vector<std::shared_ptr<Option>>& opts);

// "get", "post", ... for the ten standard methods written all upper or all lower case; else
// "unknown".
std::string sanitizeMethod(std::string_view method);
// The status as decimal text for 100 to 599, "200" for 0, "unknown" otherwise.
std::string sanitizeCode(int status);
int64_t computeApproximateRequestSize(const base::http::Request& request);

}  // namespace zeduve::tools::middleware::metrics
