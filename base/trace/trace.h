// Tracing: spans with W3C trace identifiers, carried in contexts and propagated through HTTP
// headers (traceparent, tracestate, baggage). Nothing is exported: spans exist so that their
// identifiers reach log records, error responses and metric exemplars, and travel to peers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace base::trace {

struct TraceId {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 32 lowercase hexadecimal digits
  friend bool operator==(const TraceId&, const TraceId&) = default;
};

struct SpanId {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  std::string Hex() const;  // 16 lowercase hexadecimal digits
  friend bool operator==(const SpanId&, const SpanId&) = default;
};

struct SpanContext {
  TraceId trace_id;
  SpanId span_id;
  uint8_t flags = 0;        // bit 0: sampled
  std::string trace_state;  // the tracestate header as received
  bool remote = false;
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
};

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };

// One unit of work. Thread-safe; attributes and name may change until `End`.
class Span {
 public:
  Span(std::string name, SpanKind kind, SpanContext context, SpanId parent);

  const SpanContext& context() const { return context_; }
  SpanKind kind() const { return kind_; }
  SpanId parent() const { return parent_; }
  std::string name() const;
  void SetName(std::string name);
  void SetAttribute(std::string key, std::string value);
  std::optional<std::string> Attribute(const std::string& key) const;
  void End();
  bool Ended() const;

 private:
  const SpanKind kind_;
  const SpanContext context_;
  const SpanId parent_;
  mutable Mutex mu_;
  std::string name_ GUARDED_BY(mu_);
  std::map<std::string, std::string> attributes_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
};

// The span a context carries: the current local span or, after `Extract`, the caller's remote
// span context. Null when there is none.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);
// The trace identifier of the context's span; all zeros without one.
TraceId TraceIdFromContext(const Context& ctx);

// W3C baggage: ordered members, each "key=value" with optional ";property" parts kept verbatim.
struct BaggageMember {
  std::string key;
  std::string value;  // decoded
  std::string properties;
};
using Baggage = std::vector<BaggageMember>;
const Baggage* BaggageFromContext(const Context& ctx);
Context ContextWithBaggage(const Context& ctx, Baggage baggage);

// Resource attributes describing the process (service.name, service.version, ...).
using Resource = std::map<std::string, std::string>;

class Tracer {
 public:
  Tracer(std::string name, std::shared_ptr<const Resource> resource)
      : name_(std::move(name)), resource_(std::move(resource)) {}

  // Starts a span as a child of the context's span (a new trace when there is none) and returns
  // the context that carries it.
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& parent, std::string name,
                                                  SpanKind kind = SpanKind::kInternal) const;

  const std::string& name() const { return name_; }
  const Resource& resource() const { return *resource_; }

 private:
  std::string name_;
  std::shared_ptr<const Resource> resource_;
};

// The process-wide tracer provider. Before `SetResource`, tracers carry an empty resource.
void SetResource(Resource resource);
Tracer GetTracer(std::string name);

// W3C Trace Context and Baggage propagation over text headers (names in lower case).
using HeaderGetter = std::function<std::optional<std::string>(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string value)>;

// Reads traceparent, tracestate and baggage; a valid traceparent makes the caller's span the
// parent of spans started from the returned context. Malformed headers are ignored.
Context Extract(const Context& ctx, const HeaderGetter& get);
// Writes traceparent (and tracestate, baggage when present) for the context's span.
void Inject(const Context& ctx, const HeaderSetter& set);

// Parsers, exposed for tests and for carriers other than HTTP.
std::optional<SpanContext> ParseTraceparent(std::string_view header);
std::string FormatTraceparent(const SpanContext& span_context);
std::optional<Baggage> ParseBaggage(std::string_view header);
std::string FormatBaggage(const Baggage& baggage);

}  // namespace base::trace
