/*
 * Keeps the current span and baggage in a Context and carries both between processes in the
 * traceparent, tracestate and baggage headers. On the way in, Extract parses the headers and
 * stores the caller's span in the context; Tracer::Start then makes a child of the span it finds
 * there, or starts a new trace. On the way out, Inject writes the headers from the context.
 * Extract drops malformed traceparent and baggage headers without an error. Spans guard their
 * changeable state with their own lock, and the resource for new tracers sits in one process-wide
 * slot.
 */
#include "base/trace/trace.h"

#include <random>

#include "base/hex.h"
#include "base/percent.h"

namespace base::trace {
namespace {

inline const ContextKey<std::shared_ptr<Span>> kSpanKey("trace.span");
inline const ContextKey<Baggage> kBaggageKey("trace.baggage");

template <size_t N>
std::string toHex(const std::array<uint8_t, N>& bytes) {
  std::string text(N * 2, '0');
  for (size_t i = 0; i < N; ++i) {
    text[2 * i] = kLowerHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kLowerHexDigits[bytes[i] & 0xf];
  }
  return text;
}

// Trace context identifiers are written in lower case only.
int lowerHexValue(char c) { return c >= 'A' && c <= 'F' ? -1 : HexDigitValue(c); }

// Needs exactly two digits per byte. On failure `bytes` may already be partly overwritten, so
// callers must drop it, as ParseTraceparent does.
template <size_t N>
bool fromHex(std::string_view text, std::array<uint8_t, N>& bytes) {
  if (text.size() != N * 2) return false;
  for (size_t i = 0; i < N; ++i) {
    int high = lowerHexValue(text[2 * i]);
    int low = lowerHexValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

template <size_t N>
bool anyNonZero(const std::array<uint8_t, N>& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return true;
  }
  return false;
}

// A fast generator per thread, seeded once from the system's entropy.
uint64_t nextRandom() {
  thread_local std::mt19937_64 generator([] {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ device();
  }());
  return generator();
}

// Each draw gives 8 bytes, so a 16-byte id takes two; the check on N cuts the last draw short for
// other sizes. All zeros are drawn again, because IsValid would reject such an id.
template <size_t N>
void fillRandom(std::array<uint8_t, N>& bytes) {
  do {
    for (size_t i = 0; i < N; i += 8) {
      uint64_t value = nextRandom();
      for (size_t j = 0; j < 8 && i + j < N; ++j)
        bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
    }
  } while (!anyNonZero(bytes));
}

// The result points into the characters of `text` and is valid only as long as they are.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::string percentEncode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    // '%' is escaped too, so that decoding gives the value back; a bare ',' or ';' would split the
    // member in ParseBaggage. A space becomes %20.
    bool plain = c > 0x20 && c < 0x7f && c != '"' && c != ',' && c != ';' && c != '\\' && c != '%';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kUpperHexDigits[c >> 4]);
      out.push_back(kUpperHexDigits[c & 0xf]);
    }
  }
  return out;
}

// The resource that new tracers carry; `SetResource` replaces it.
struct ResourceSlot {
  Mutex mu;
  std::shared_ptr<const Resource> resource GUARDED_BY(mu) = std::make_shared<const Resource>();
};

ResourceSlot& resourceSlot() {
  static ResourceSlot slot;
  return slot;
}

}  // namespace

bool TraceId::IsValid() const { return anyNonZero(bytes); }
std::string TraceId::Hex() const { return toHex(bytes); }
bool SpanId::IsValid() const { return anyNonZero(bytes); }
std::string SpanId::Hex() const { return toHex(bytes); }

Span::Span(std::string name, SpanKind kind, SpanContext context, SpanId parent)
    : kind_(kind), context_(std::move(context)), parent_(parent), name_(std::move(name)) {}

std::string Span::name() const {
  MutexLock lock(mu_);
  return name_;
}

void Span::SetName(std::string name) {
  MutexLock lock(mu_);
  // Changes after End are dropped without a report, here and in SetAttribute.
  if (!ended_) name_ = std::move(name);
}

void Span::SetAttribute(std::string key, std::string value) {
  MutexLock lock(mu_);
  if (!ended_) attributes_[std::move(key)] = std::move(value);
}

std::optional<std::string> Span::Attribute(const std::string& key) const {
  MutexLock lock(mu_);
  auto it = attributes_.find(key);
  if (it == attributes_.end()) return std::nullopt;
  return it->second;
}

void Span::End() {
  MutexLock lock(mu_);
  ended_ = true;
}

bool Span::Ended() const {
  MutexLock lock(mu_);
  return ended_;
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  const auto* span = ctx.Value(kSpanKey);
  return span ? *span : nullptr;
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return WithValue(ctx, kSpanKey, std::move(span));
}

TraceId TraceIdFromContext(const Context& ctx) {
  auto span = SpanFromContext(ctx);
  return span ? span->context().trace_id : TraceId{};
}

const Baggage* BaggageFromContext(const Context& ctx) { return ctx.Value(kBaggageKey); }

Context ContextWithBaggage(const Context& ctx, Baggage baggage) {
  return WithValue(ctx, kBaggageKey, std::move(baggage));
}

std::pair<Context, std::shared_ptr<Span>> Tracer::Start(const Context& parent, std::string name,
                                                        SpanKind kind) const {
  SpanContext span_context;
  SpanId parent_id;
  // The parent may be a local span or one that Extract stored. Its trace id, flags and state pass
  // on to the child, whose own id is new.
  if (auto parent_span = SpanFromContext(parent); parent_span && parent_span->context().IsValid()) {
    span_context.trace_id = parent_span->context().trace_id;
    span_context.flags = parent_span->context().flags;
    span_context.trace_state = parent_span->context().trace_state;
    parent_id = parent_span->context().span_id;
  } else {
    fillRandom(span_context.trace_id.bytes);
    // Sets the lowest bit, the one flag that FormatTraceparent sends on.
    span_context.flags = 1;
  }
  fillRandom(span_context.span_id.bytes);
  auto span = std::make_shared<Span>(std::move(name), kind, std::move(span_context), parent_id);
  return {ContextWithSpan(parent, span), span};
}

void SetResource(Resource resource) {
  ResourceSlot& slot = resourceSlot();
  MutexLock lock(slot.mu);
  // Puts a new object in place instead of changing the old one, so tracers that hold the earlier
  // pointer are not affected.
  slot.resource = std::make_shared<const Resource>(std::move(resource));
}

Tracer GetTracer(std::string name) {
  ResourceSlot& slot = resourceSlot();
  MutexLock lock(slot.mu);
  return Tracer(std::move(name), slot.resource);
}

// The shortest form has 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, which puts the dashes at 2,
// 35 and 52. The length is checked first, so the indexing stays in range.
std::optional<SpanContext> ParseTraceparent(std::string_view header) {
  header = trim(header);
  // version "-" trace-id "-" parent-id "-" flags; later versions may append "-" fields.
  if (header.size() < 55 || header[2] != '-' || header[35] != '-' || header[52] != '-') {
    return std::nullopt;
  }
  std::array<uint8_t, 1> version{};
  std::array<uint8_t, 1> flags{};
  SpanContext span_context;
  if (!fromHex(header.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (!fromHex(header.substr(3, 32), span_context.trace_id.bytes) ||
      !fromHex(header.substr(36, 16), span_context.span_id.bytes) ||
      !fromHex(header.substr(53, 2), flags)) {
    return std::nullopt;
  }
  // Version 00 must be exactly 55 long; a later one may be longer if a '-' comes next, and what
  // follows is ignored.
  if (version[0] == 0 && header.size() != 55) return std::nullopt;
  if (version[0] != 0 && header.size() > 55 && header[55] != '-') return std::nullopt;
  if (!span_context.IsValid()) return std::nullopt;
  span_context.flags = flags[0];
  span_context.remote = true;
  return span_context;
}

// Writes version 00 whatever version was parsed, and only the lowest flag bit: flags 0x03 go out
// as 01.
std::string FormatTraceparent(const SpanContext& span_context) {
  std::array<uint8_t, 1> flags{static_cast<uint8_t>(span_context.flags & 0x01)};
  return "00-" + span_context.trace_id.Hex() + "-" + span_context.span_id.Hex() + "-" +
         toHex(flags);
}

// One member without '=' or with an empty key rejects the whole header, while empty members, as in
// "a=1,,b=2", are skipped. An empty header gives an empty Baggage, not a failure.
std::optional<Baggage> ParseBaggage(std::string_view header) {
  Baggage baggage;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view member = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (member.empty()) continue;
    size_t semicolon = member.find(';');
    std::string_view pair = trim(member.substr(0, semicolon));
    // The first '=' splits, so a value may contain more of them: "k = a=b;p=1" gives key "k",
    // value "a=b" and properties "p=1".
    size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    std::string_view key = trim(pair.substr(0, equals));
    if (key.empty()) return std::nullopt;
    BaggageMember entry{std::string(key), PercentDecodeLenient(trim(pair.substr(equals + 1))), ""};
    if (semicolon != std::string_view::npos)
      entry.properties = std::string(member.substr(semicolon + 1));
    baggage.push_back(std::move(entry));
  }
  return baggage;
}

std::string FormatBaggage(const Baggage& baggage) {
  std::string header;
  for (const BaggageMember& member : baggage) {
    if (!header.empty()) header += ",";
    // Only the value is encoded, as only the value is decoded in ParseBaggage; key and properties
    // go out as they are.
    header += member.key + "=" + percentEncode(member.value);
    if (!member.properties.empty()) header += ";" + member.properties;
  }
  return header;
}

Context Extract(const Context& ctx, const HeaderGetter& get) {
  Context result = ctx;
  // Handled before traceparent, so that baggage is kept when the trace headers are absent or
  // malformed.
  if (auto baggage_header = get("baggage")) {
    if (auto baggage = ParseBaggage(*baggage_header); baggage && !baggage->empty()) {
      result = ContextWithBaggage(result, std::move(*baggage));
    }
  }
  auto traceparent = get("traceparent");
  if (!traceparent) return result;
  auto span_context = ParseTraceparent(*traceparent);
  if (!span_context) return result;
  if (auto state = get("tracestate")) span_context->trace_state = std::string(trim(*state));
  // A nameless span carries the caller's ids, so that Start can treat a remote parent like a local
  // one.
  auto remote = std::make_shared<Span>("", SpanKind::kInternal, std::move(*span_context), SpanId{});
  return ContextWithSpan(result, std::move(remote));
}

// The two parts are independent: without a valid span neither traceparent nor tracestate is set,
// but baggage still goes out.
void Inject(const Context& ctx, const HeaderSetter& set) {
  if (auto span = SpanFromContext(ctx); span && span->context().IsValid()) {
    set("traceparent", FormatTraceparent(span->context()));
    if (!span->context().trace_state.empty()) set("tracestate", span->context().trace_state);
  }
  if (const Baggage* baggage = BaggageFromContext(ctx); baggage && !baggage->empty()) {
    set("baggage", FormatBaggage(*baggage));
  }
}

}  // namespace base::trace
