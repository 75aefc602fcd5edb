// Log records and the formatter chain that turns one into its text line.
//
// A line is `key=value` pairs separated by single spaces: "time" (local time), "logLevel",
// "message" (left out when empty), then the record's fields sorted by key in byte order. The chain
// installed on the system logger is WithUserId(WithTraceId(WithDatetime(TextFormatter))): the
// wrappers add the fields "userId", "traceId" and "Datetime" before the text is produced.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>

#include "base/context.h"
#include "base/error.h"
#include "zeduve/tools/logger.h"

namespace zeduve::tools::logging::formatters {

// A field value: text, a signed or unsigned integer, a float or a boolean.
using FieldValue = std::variant<std::string, int64_t, uint64_t, double, bool>;
// Sorted by key in byte order, the order in which lines show them.
using Fields = std::map<std::string, FieldValue, std::less<>>;

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  base::Context context;
  Fields fields;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // Appends the record's line (ending with a line feed) to `out`, possibly adding fields to the
  // record first. On failure `out` holds the bytes produced so far. Thread-safe.
  virtual base::Error Format(Record& record, std::string& out) const = 0;
};

// Writes the line itself; never fails.
class TextFormatter final : public Formatter {
 public:
  base::Error Format(Record& record, std::string& out) const override;
};

// Sets "userId" to the `Id` of the context's authentication information, when there is one.
class WithUserId final : public Formatter {
 public:
  explicit WithUserId(std::shared_ptr<const Formatter> inner) : inner_(std::move(inner)) {}
  base::Error Format(Record& record, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> inner_;
};

// Sets "traceId" to the 32 lowercase hex digits of the context span's trace identifier (zeros
// without a span), replacing any earlier value.
class WithTraceId final : public Formatter {
 public:
  explicit WithTraceId(std::shared_ptr<const Formatter> inner) : inner_(std::move(inner)) {}
  base::Error Format(Record& record, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> inner_;
};

// Sets "Datetime" to the current time in milliseconds since the epoch unless the record has it.
class WithDatetime final : public Formatter {
 public:
  explicit WithDatetime(std::shared_ptr<const Formatter> inner) : inner_(std::move(inner)) {}
  base::Error Format(Record& record, std::string& out) const override;

 private:
  std::shared_ptr<const Formatter> inner_;
};

// The chain the system logger installs.
std::shared_ptr<const Formatter> DefaultChain();

// Appends one field value as the line writes it (bare or quoted text, decimal numbers).
void AppendFieldValue(std::string& out, const FieldValue& value);

}  // namespace zeduve::tools::logging::formatters
