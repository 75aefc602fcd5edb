// Error values: a cheap, immutable chain of causes.
//
// An empty `Error` means success. `Wrap` adds a context text in front of a cause ("context:
// cause"); `Is` finds a sentinel by identity and `As<T>` a typed cause anywhere in the chain, so
// a caller can recognise "file not found" or a service error however deeply it was wrapped.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace base {

class Error;

namespace detail {

struct ErrorNode {
  explicit ErrorNode(std::shared_ptr<const ErrorNode> cause_node) : cause(std::move(cause_node)) {}
  virtual ~ErrorNode() = default;
  // The text of this link alone.
  virtual std::string Own() const = 0;
  // Whether the link's own text already includes the cause's text.
  virtual bool IncludesCause() const { return false; }

  std::shared_ptr<const ErrorNode> cause;
};

struct TextNode final : ErrorNode {
  TextNode(std::string text_in, std::shared_ptr<const ErrorNode> cause_node)
      : ErrorNode(std::move(cause_node)), text(std::move(text_in)) {}
  std::string Own() const override { return text; }
  std::string text;
};

template <class T>
struct TypedNode final : ErrorNode {
  TypedNode(T value_in, std::shared_ptr<const ErrorNode> cause_node)
      : ErrorNode(std::move(cause_node)), value(std::move(value_in)) {}
  std::string Own() const override { return value.Text(); }
  bool IncludesCause() const override { return true; }
  T value;
};

}  // namespace detail

// A typed error payload: any copyable type with `std::string Text() const`.
template <class T>
concept ErrorPayload = requires(const T& t) {
  { t.Text() } -> std::convertible_to<std::string>;
};

// [[nodiscard]]: an error dropped on the floor is a fault waiting to be found in production.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new leaf error; as a sentinel it is recognised by `Is` through any wrapping.
  static Error New(std::string text) {
    return Error(std::make_shared<detail::TextNode>(std::move(text), nullptr));
  }

  // A typed error whose text is `value.Text()`; `cause` is reachable by `Is` and `As` but its text
  // is not appended (the payload decides what its text says).
  template <ErrorPayload T>
  static Error Typed(T value, Error cause = {}) {
    return Error(std::make_shared<detail::TypedNode<T>>(std::move(value), std::move(cause.node_)));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The whole chain: "context: context: cause".
  std::string Text() const;

  // This error's cause, or an empty error.
  Error Unwrap() const { return Error(node_ ? node_->cause : nullptr); }

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> node) : node_(std::move(node)) {}

  friend Error Wrap(Error cause, std::string context);
  template <class T>
  friend const T* As(const Error& err);
  friend bool Is(const Error& err, const Error& target);

  std::shared_ptr<const detail::ErrorNode> node_;
};

// "context: cause"; an empty cause stays empty, so `return Wrap(f(), "...")` is safe.
Error Wrap(Error cause, std::string context);

// fmt-style formatted leaf error.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Whether `target` (by identity) is anywhere in `err`'s chain.
bool Is(const Error& err, const Error& target);

// The first payload of type T in `err`'s chain, or nullptr. The pointer lives as long as `err`.
template <class T>
const T* As(const Error& err) {
  for (const detail::ErrorNode* node = err.node_.get(); node != nullptr; node = node->cause.get()) {
    if (auto typed = dynamic_cast<const detail::TypedNode<T>*>(node)) return &typed->value;
  }
  return nullptr;
}

// The innermost error of the chain (the original cause).
Error Innermost(const Error& err);

// Writes the chain's text ("<nil>" for success), for streams and test messages.
std::ostream& operator<<(std::ostream& out, const Error& err);

// A value or the error that stands in its place; [[nodiscard]] like `Error`.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result() = default;
  // From what the expected's own operations (`map`, `and_then`, ...) return.
  Result(tl::expected<T, Error> other)  // NOLINT(google-explicit-constructor)
      : tl::expected<T, Error>(std::move(other)) {}
};

// Shorthand for returning a failure from a function that yields `Result<T>`.
inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const base::Error& err, FormatContext& ctx) const {
    std::string text = err ? err.Text() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(text, ctx);
  }
};
