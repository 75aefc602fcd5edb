/*
 * Writes names and text values as quoted SQL parts and keeps the process-wide table of dialects.
 * Names and texts share one quoting loop and differ only in the quote character and in how that
 * character is written inside the value. Registration puts an immutable dialect into the table
 * under a writer lock. Lookup takes a reader lock and hands out shared ownership, so a dialect in
 * use outlives its replacement.
 */
#include "zeduve/cache-connector/builder/sql/dialect.h"

#include <fmt/format.h>

#include <map>

#include "base/mutex.h"

namespace zeduve::cache_connector::builder::sql {
namespace {

// Length of the well-formed UTF-8 sequence starting at `pos`, or 0 when the byte there does not
// start one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated).
size_t utf8SequenceLength(std::string_view s, size_t pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(pos);
  size_t length = 0;
  // Bounds of the second byte only; later bytes may use all of 80 to BF. For ED A0 80 the lead
  // lowers `high` to 9F, A0 lies above it, and the result is 0.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (pos + length > s.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  }
  return length;
}

struct Registry {
  base::SharedMutex mu;
  std::map<std::string, std::shared_ptr<const Dialect>, std::less<>> dialects GUARDED_BY(mu);
  // Never reassigned after construction, so it needs no guard.
  std::shared_ptr<const Dialect> fallback =
      std::make_shared<Dialect>(std::string(kDefaultDialectName), DefaultDialectOptions());
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

DialectOptions DefaultDialectOptions() { return DialectOptions{}; }

Dialect::Dialect(std::string name, DialectOptions options)
    : name_(std::move(name)), options_(options) {}

void Dialect::AppendIdentifier(std::string& out, std::string_view name) const {
  appendQuoted(out, name, options_.identifier_quote, QuoteInside::kDoubled);
}

void Dialect::AppendText(std::string& out, std::string_view text) const {
  appendQuoted(out, text, options_.text_quote,
               options_.backslash_escapes ? QuoteInside::kEscaped : QuoteInside::kDoubled);
}

void Dialect::appendQuoted(std::string& out, std::string_view text, char quote,
                           QuoteInside inside) const {
  out.reserve(out.size() + text.size() + 2);
  out += quote;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // Tested first, so a quote is handled before any backslash rule. For it's, doubling gives
    // 'it''s' and escaping gives 'it\'s'.
    if (c == quote) {
      out += inside == QuoteInside::kEscaped ? '\\' : quote;
      out += quote;
    } else if (!options_.backslash_escapes) {
      out += c;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", byte);
    } else if (byte >= 0x80) {
      if (const size_t length = utf8SequenceLength(text, i); length > 0) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
      // Only this byte is escaped and the scan moves on by one, so the next byte is judged afresh:
      // ED A0 80 becomes three escapes.
      fmt::format_to(std::back_inserter(out), "\\x{:02X}", byte);
    } else {
      out += c;
    }
    ++i;
  }
  out += quote;
}

void RegisterDialect(std::string name, DialectOptions options) {
  // Copies `name`, because the original is moved into the map key below.
  auto dialect = std::make_shared<const Dialect>(name, options);
  Registry& r = registry();
  base::WriterLock lock(r.mu);
  r.dialects.insert_or_assign(std::move(name), std::move(dialect));
}

std::shared_ptr<const Dialect> GetDialect(std::string_view name) {
  Registry& r = registry();
  base::ReaderLock lock(r.mu);
  // A dialect registered as "default" is found here and so takes precedence over the fallback.
  if (auto it = r.dialects.find(name); it != r.dialects.end()) return it->second;
  return r.fallback;
}

}  // namespace zeduve::cache_connector::builder::sql
