// Tracing set-up for the process: the resource that names this service and the W3C propagator.
// Spans are never exported; their identifiers reach logs, error answers and metric exemplars.
#pragma once

namespace internal::tools::tracer {

// Installs the process-wide resource: "service.name" and "service.version" (the connector version,
// "1.0.0" when empty) over the defaults and the attributes in OTEL_RESOURCE_ATTRIBUTES.
void InitTracer();

}  // namespace internal::tools::tracer
