/*
 * Builds HTTP middleware that records request counts, durations and sizes, and a handler that
 * serves the collected metrics. `NewMetricsFactory` applies the options over its defaults, settles
 * the registerer and registers the collectors. Each request metric then goes through `observe`,
 * which registers a vector once and returns a handler that measures around the rest of the chain.
 * Label names are fixed at registration and label values are computed per request, and the two
 * lists must agree in length and order. A refused registration ends the process.
 */
#include "zeduve/tools/middleware/metrics/metrics.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

#include "base/trace/trace.h"
#include "zeduve/tools/middleware/metrics/process.h"

namespace zeduve::tools::middleware::metrics {
namespace {

// Meant for set-up, where the handlers are built: a refused collector aborts the process with a
// message, so callers have no error to handle.
void mustRegister(Registerer& registerer, std::shared_ptr<Collector> collector) {
  if (base::Error err = registerer.Register(std::move(collector))) {
    std::cerr << "metrics: " << err << std::endl;
    std::abort();
  }
}

// A substring test on the header's value: "gzip, deflate" matches "gzip". A missing header counts
// as no match.
bool accepts(const base::http::Request& request, boost::beast::http::field field,
             std::string_view what) {
  auto it = request.headers.find(field);
  return it != request.headers.end() &&
         std::string_view(it->value().data(), it->value().size()).find(what) !=
             std::string_view::npos;
}

}  // namespace

// The name is captured by value because the option is applied later, when the caller's string may
// be gone. Labels are appended, so those set by earlier options stay.
std::shared_ptr<Option> WithServiceName(const std::string& name) {
  return std::make_shared<optionApplyFunc>([name](options& o) {
    if (!o.registererLabels) o.registererLabels.emplace();
    o.registererLabels->push_back({"service", name});
  });
}

std::shared_ptr<Option> WithTraceIDExemplar() {
  return std::make_shared<optionApplyFunc>([](options& o) {
    o.exemplarGetter = [](const base::Context& ctx) {
      return std::optional<Labels>(Labels{{"traceID", base::trace::TraceIdFromContext(ctx).Hex()}});
    };
  });
}

std::shared_ptr<MetricsFactory> NewMetricsFactory(
    const std::vector<std::shared_ptr<Option>>& opts) {
  // The defaults must be in place before the options run, so that an option can replace or extend
  // them.
  options o;
  auto registry = std::make_shared<Registry>();
  o.registerer = registry;
  o.gatherer = registry;
  o.collectors = {NewProcessCollector()};
  for (const auto& opt : opts) opt->apply(o);
  // Wrapped only after all options have run, when the label list is complete, and before the
  // collectors are registered, so that they carry the labels too.
  if (o.registererLabels) o.registerer = WrapRegistererWith(*o.registererLabels, o.registerer);
  for (const auto& collector : o.collectors) mustRegister(*o.registerer, collector);
  if (o.makeRegistryDefault) SetDefault(o.registerer, o.gatherer);
  // `observe` calls `shared_from_this`, so the factory has to be owned by a shared pointer.
  return std::make_shared<MetricsFactory>(std::move(o));
}

std::vector<std::string> MetricsFactory::labelNames() const {
  std::vector<std::string> names{"code", "method", "path"};
  for (const auto& [name, unused] : options_.extraLabelsFromCtx) names.push_back(name);
  return names;
}

// Must follow the order of `labelNames`: code, method, path, then the extra labels. Both walk the
// same `extraLabelsFromCtx`, which keeps the tail aligned.
std::vector<std::string> MetricsFactory::labels(base::http::RequestContext& c) const {
  std::vector<std::string> values{sanitizeCode(c.writer().Status()),
                                  sanitizeMethod(c.request().method), c.FullPath()};
  for (const auto& [unused, value] : options_.extraLabelsFromCtx) values.push_back(value(c));
  return values;
}

base::http::HandlerFunc MetricsFactory::observe(
    const std::shared_ptr<Vec>& vec,
    const std::function<double(base::http::RequestContext&)>& value, bool measures_duration) {
  // Runs when the middleware is built and not per request, so each call to a method such as
  // `RequestsTotal` registers another vector.
  mustRegister(*options_.registerer, vec);
  // Capturing `self` keeps the options alive for as long as the router holds the handler, even if
  // the factory's owner lets go of it.
  return [self = shared_from_this(), vec, value, measures_duration](base::http::RequestContext& c) {
    const auto start = std::chrono::steady_clock::now();
    // The later handlers run here. Status and response size are read afterwards because they are
    // not settled before; if a handler throws past this point, nothing is observed.
    c.Next();
    const double observed =
        measures_duration
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            : value(c);
    const std::optional<Labels> exemplar = self->options_.exemplarGetter(c.ctx());
    // The exemplar is passed as a pointer to a local, which lasts only for this call; null means
    // there is none.
    vec->Observe(self->labels(c), observed, exemplar ? &*exemplar : nullptr);
  };
}

base::http::HandlerFunc MetricsFactory::RequestsTotal() {
  return observe(
      std::make_shared<Vec>("http_requests_total", "Tracks the number of HTTP requests.",
                            MetricType::kCounter, labelNames()),
      [](base::http::RequestContext&) { return 1.0; }, false);
}

// Passes no value function, which is fine because `observe` does not call it when measuring
// durations. Read as start, factor and count, as in Prometheus, the bucket bounds are 0.1, 0.15,
// 0.225, 0.3375 and 0.50625 seconds.
base::http::HandlerFunc MetricsFactory::RequestDuration() {
  return observe(std::make_shared<Vec>(
                     "http_request_duration_seconds", "Tracks the latencies for HTTP requests.",
                     MetricType::kHistogram, labelNames(), ExponentialBuckets(0.1, 1.5, 5)),
                 nullptr, true);
}

base::http::HandlerFunc MetricsFactory::RequestSize() {
  return observe(
      std::make_shared<Vec>("http_request_size_bytes", "Tracks the size of HTTP requests.",
                            MetricType::kSummary, labelNames()),
      [](base::http::RequestContext& c) {
        return static_cast<double>(computeApproximateRequestSize(c.request()));
      },
      false);
}

base::http::HandlerFunc MetricsFactory::ResponseSize() {
  return observe(
      std::make_shared<Vec>("http_response_size_bytes", "Tracks the size of HTTP responses.",
                            MetricType::kSummary, labelNames()),
      [](base::http::RequestContext& c) {
        // A response to which nothing was written is observed as -1, not as 0.
        return c.writer().Written() ? static_cast<double>(c.writer().Size()) : -1.0;
      },
      false);
}

base::http::HandlerFunc MetricsFactory::Metrics() {
  auto errors = std::make_shared<Vec>(
      "promhttp_metric_handler_errors_total",
      "Total number of internal errors encountered by the promhttp metric handler.",
      MetricType::kCounter, std::vector<std::string>{"cause"});
  // Adding 0 leaves a counter's value unchanged; these calls name both causes before any error has
  // happened.
  errors->Observe({"encoding"}, 0);
  errors->Observe({"gathering"}, 0);
  mustRegister(*options_.registerer, errors);
  auto gatherer = options_.gatherer;
  return [gatherer, errors](base::http::RequestContext& c) {
    const bool om =
        accepts(c.request(), boost::beast::http::field::accept, "application/openmetrics-text");
    std::string body = Encode(gatherer->Gather(), om ? Format::kOpenMetrics : Format::kText);
    auto& header = c.writer().Header();
    if (accepts(c.request(), boost::beast::http::field::accept_encoding, "gzip")) {
      auto compressed = Gzip(body);
      // Handled before the encoding header is set, so the plain-text 500 is not labelled as gzip.
      if (!compressed) {
        errors->Observe({"encoding"}, 1);
        c.String(500,
                 "An error has occurred while serving metrics:\n\n" + compressed.error().Text());
        return;
      }
      body = std::move(*compressed);
      header.set(boost::beast::http::field::content_encoding, "gzip");
    }
    // Set for plain and compressed bodies alike, so a cache does not hand a gzip body to a client
    // that did not ask for one.
    header.set(boost::beast::http::field::vary, "Accept-Encoding");
    c.Data(200, om ? kOpenMetricsContentType : kTextContentType, body);
  };
}

// Maps the method to a fixed set of label values, so clients cannot create new series with
// invented methods. "GET" and "get" both give "get"; mixed case such as "Get" gives "unknown".
std::string sanitizeMethod(std::string_view method) {
  static constexpr std::string_view kMethods[] = {
      "GET", "PUT", "HEAD", "POST", "PATCH", "TRACE", "DELETE", "NOTIFY", "CONNECT", "OPTIONS"};
  for (std::string_view known : kMethods) {
    std::string lower(known);
    for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
    if (method == known || method == lower) return lower;
  }
  return "unknown";
}

// Status 0 counts as "200". Values outside 100 to 599 share one label: 599 stays "599", 600
// becomes "unknown".
std::string sanitizeCode(int status) {
  if (status == 0) return "200";
  if (status >= 100 && status <= 599) return std::to_string(status);
  return "unknown";
}

// Adds up the parts without separators or line ends. A GET for "/x" with no headers and no body
// gives 2 + 3 + 8 = 13.
int64_t computeApproximateRequestSize(const base::http::Request& request) {
  int64_t size = static_cast<int64_t>(request.target.size() + request.method.size() +
                                      std::string_view("HTTP/1.1").size());
  std::string host;
  for (const auto& field : request.headers) {
    size += static_cast<int64_t>(field.name_string().size() + field.value().size());
    if (field.name() == boost::beast::http::field::host) host = std::string(field.value());
  }
  size += static_cast<int64_t>(host.size());
  // Zero or a negative length adds nothing, so the total cannot shrink.
  if (request.content_length > 0) size += request.content_length;
  return size;
}

}  // namespace zeduve::tools::middleware::metrics
