// A message's header table seen as a text map, so the trace propagator can read and write the
// trace context of AMQP messages as it does for HTTP headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "zeduve/tools/rabbitmq/types.h"

namespace zeduve::tools::rabbitmq::middlewares {

class HeadersCarrier {
 public:
  // Views `headers`, which must outlive the carrier.
  explicit HeadersCarrier(Table& headers) : headers_(headers) {}

  // The header's value when it is text; empty text when it is absent or of another type.
  std::string Get(std::string_view key) const;
  // Stores `value` as text under `key`, replacing what was there.
  void Set(std::string_view key, std::string value);
  // Every header name.
  std::vector<std::string> Keys() const;

  // Writes the context's trace into the headers.
  void Inject(const base::Context& ctx);
  // A context carrying the trace found in the headers (as a remote parent).
  base::Context Extract(const base::Context& ctx) const;

 private:
  Table& headers_;
};

}  // namespace zeduve::tools::rabbitmq::middlewares
