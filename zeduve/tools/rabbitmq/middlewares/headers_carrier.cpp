/*
 * Reads and writes text entries directly in the message's own header table, so an injected trace
 * is in the message at once. Inject hands the propagator Set as its writer, while Extract does its
 * own lookup instead of using Get.
 */
#include "zeduve/tools/rabbitmq/middlewares/headers_carrier.h"

#include "base/trace/trace.h"

namespace zeduve::tools::rabbitmq::middlewares {

std::string HeadersCarrier::Get(std::string_view key) const {
  auto it = headers_.find(key);
  if (it == headers_.end()) return {};
  // Null when the header holds another type, so numbers and flags read as absent instead of being
  // converted.
  const auto* text = std::get_if<std::string>(&it->second);
  return text ? *text : std::string();
}

void HeadersCarrier::Set(std::string_view key, std::string value) {
  headers_.insert_or_assign(std::string(key), std::move(value));
}

std::vector<std::string> HeadersCarrier::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(headers_.size());
  for (const auto& [key, value] : headers_) keys.push_back(key);
  return keys;
}

void HeadersCarrier::Inject(const base::Context& ctx) {
  base::trace::Inject(
      ctx, [this](std::string_view name, std::string value) { Set(name, std::move(value)); });
}

base::Context HeadersCarrier::Extract(const base::Context& ctx) const {
  // Get cannot serve here: it returns empty text for a missing header too, and the propagator is
  // told of absence by nullopt.
  return base::trace::Extract(ctx, [this](std::string_view name) -> std::optional<std::string> {
    auto it = headers_.find(name);
    if (it == headers_.end() || !std::holds_alternative<std::string>(it->second)) {
      return std::nullopt;
    }
    return std::get<std::string>(it->second);
  });
}

}  // namespace zeduve::tools::rabbitmq::middlewares
