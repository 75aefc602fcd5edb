/*
 * Checks trace propagation from three sides: starting spans, parsing single headers, and a full
 * pass from incoming headers through a child span to outgoing ones. Plain maps stand in for HTTP
 * headers, reached through the getter and setter callbacks. Span identifiers are generated, so the
 * tests compare them with each other or with the parent instead of with fixed text.
 */
#include "base/trace/trace.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace base::trace {
namespace {

TEST(TraceTest, ChildSpansShareTheTraceOfTheirParent) {
  Tracer tracer = GetTracer("test");
  auto [run_ctx, run] = tracer.Start(Context::Background(), "Run");
  auto [child_ctx, child] = tracer.Start(run_ctx, "request", SpanKind::kServer);
  EXPECT_TRUE(run->context().IsValid());
  EXPECT_EQ(child->context().trace_id, run->context().trace_id);
  EXPECT_EQ(child->parent(), run->context().span_id);
  EXPECT_NE(child->context().span_id, run->context().span_id);
  EXPECT_EQ(TraceIdFromContext(child_ctx), run->context().trace_id);
  // A context without a span yields the zero identifier, so its text is 32 zeros and not an empty
  // string.
  EXPECT_EQ(TraceIdFromContext(Context::Background()).Hex(), std::string(32, '0'));
}

TEST(TraceTest, TraceparentParsing) {
  const struct {
    const char* header;
    bool valid;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"  00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00 ", true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-future", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},  // upper case
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},  // zero trace
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},  // zero span
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},  // bad version
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},
      {"", false},
  };
  // Each row runs even after a failure, and the streamed header tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(ParseTraceparent(c.header).has_value(), c.valid) << c.header;
  }
  // The first row has version 00 and no surrounding spaces, so formatting must give back exactly
  // the same text.
  auto parsed = ParseTraceparent(cases[0].header);
  EXPECT_EQ(FormatTraceparent(*parsed), cases[0].header);
}

TEST(TraceTest, ExtractThenInjectCarriesTraceStateAndBaggage) {
  std::map<std::string, std::string> incoming = {
      {"traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"},
      {"tracestate", "vendor=abc"},
      {"baggage", "user=ann%20lee;prop=1, tenant = t1"},
  };
  Context ctx =
      Extract(Context::Background(), [&](std::string_view name) -> std::optional<std::string> {
        // The map is keyed by std::string, so the view is copied for the lookup; nullopt reports
        // an absent header.
        auto it = incoming.find(std::string(name));
        if (it == incoming.end()) return std::nullopt;
        return it->second;
      });
  auto [span_ctx, span] = GetTracer("t").Start(ctx, "child", SpanKind::kClient);
  EXPECT_EQ(span->context().trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(span->parent().Hex(), "00f067aa0ba902b7");
  const Baggage* baggage = BaggageFromContext(span_ctx);
  // These two must stop the test on failure, since the lines below dereference the pointer and
  // index two members.
  ASSERT_NE(baggage, nullptr);
  ASSERT_EQ(baggage->size(), 2u);
  EXPECT_EQ((*baggage)[0].value, "ann lee");
  EXPECT_EQ((*baggage)[1].key, "tenant");

  std::map<std::string, std::string> outgoing;
  Inject(span_ctx, [&](std::string_view name, std::string value) {
    outgoing[std::string(name)] = std::move(value);
  });
  // Version, trace identifier and their dashes take 2 + 1 + 32 + 1 = 36 characters, so the 16
  // digits of the span identifier start at offset 36. They must be the child's, not the caller's.
  EXPECT_EQ(outgoing["traceparent"].substr(0, 36), "00-4bf92f3577b34da6a3ce929d0e0e4736-");
  EXPECT_EQ(outgoing["traceparent"].substr(36, 16), span->context().span_id.Hex());
  EXPECT_EQ(outgoing["tracestate"], "vendor=abc");
  // The value decoded to "ann lee" is encoded again and the property survives, while the optional
  // spaces around the comma and equals sign are gone.
  EXPECT_EQ(outgoing["baggage"], "user=ann%20lee;prop=1,tenant=t1");
}

TEST(TraceTest, MalformedHeadersAreIgnored) {
  Context ctx =
      Extract(Context::Background(), [](std::string_view name) -> std::optional<std::string> {
        if (name == "traceparent") return std::string("garbage");
        return std::nullopt;
      });
  EXPECT_EQ(SpanFromContext(ctx), nullptr);
}

}  // namespace
}  // namespace base::trace
