/*
 * Follows the cause links from the outermost context inwards to build text, match sentinels and
 * find the root; wrapping adds a node in front.
 */
#include "base/error.h"

#include <ostream>

namespace base {

std::string Error::Text() const {
  std::string text;
  for (const detail::ErrorNode* node = node_.get(); node != nullptr; node = node->cause.get()) {
    if (!text.empty()) text += ": ";
    text += node->Own();
    // This link's text stands for the rest of the chain, so deeper texts are left out.
    if (node->IncludesCause()) break;
  }
  return text;
}

Error Wrap(Error cause, std::string context) {
  if (!cause) return cause;
  return Error(std::make_shared<detail::TextNode>(std::move(context), std::move(cause.node_)));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only success.
  if (!target) return !err;
  for (const detail::ErrorNode* node = err.node_.get(); node != nullptr; node = node->cause.get()) {
    if (node == target.node_.get()) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const Error& err) {
  return out << (err ? err.Text() : std::string("<nil>"));
}

Error Innermost(const Error& err) {
  Error current = err;
  for (Error next = current.Unwrap(); next; next = current.Unwrap()) current = next;
  return current;
}

}  // namespace base
