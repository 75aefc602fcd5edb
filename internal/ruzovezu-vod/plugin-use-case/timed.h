// YDB operations of the use case recorded in the operational metrics.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "internal/services/operational-metrics/operational_metrics.h"

namespace internal::ruzovezu_vod::plugin_use_case {

// Runs `operation` (returning a base::Result) and records it as one YDB operation of `kind`.
template <class Operation>
auto Timed(internal::services::operational_metrics::YdbOperation kind, const base::Context& ctx,
           Operation operation) {
  internal::services::operational_metrics::YdbTimer timer(kind, ctx);
  auto result = operation();
  timer.Done(result ? base::Error() : result.error());
  return result;
}

// A statement run and its result read, as one query.
template <class Operation>
auto TimedQuery(const base::Context& ctx, Operation operation) {
  return Timed(internal::services::operational_metrics::YdbOperation::kQuery, ctx,
               std::move(operation));
}

}  // namespace internal::ruzovezu_vod::plugin_use_case
