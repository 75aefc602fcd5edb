/*
 * Writes JSON text piece by piece and turns parsed text into Boost.JSON values, with the helpers
 * that decoding needs. Each value or key passes through one separator step that decides on a comma
 * from two pieces of shared state: a stack with one flag per open object or array, and a flag
 * saying that a key has just been written. Begin and end calls must therefore pair up, and inside
 * an object each value must follow its key. Output gathers in one string, except that large raw
 * pieces can go straight to a sink. Parsing reports failures as errors and bounds the nesting,
 * which also bounds the recursive walks over a parsed value.
 */
#include "zeduve/tools/types/json.h"

#include <boost/json/parse.hpp>
#include <charconv>
#include <cmath>

#include "base/hex.h"

namespace zeduve::tools::types::json {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t utf8SequenceLength(std::string_view s) {
  // Reads the first byte unchecked, so `s` must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  uint32_t min;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  uint32_t cp = b0 & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past U+10FFFF and
  // surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The escapes JSON writes in short form; other control characters are written as \u00XX.
std::string_view shortEscape(unsigned char c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return {};
  }
}

}  // namespace

// Must run exactly once per element, before its text. For [1,2] the array pushes false, the 1
// turns it to true without a comma, and the 2 finds true and writes one. A value right after a key
// only clears the key flag, since the key has already done the comma. At top level the stack is
// empty and nothing is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!nonempty_.empty()) {
    if (nonempty_.back()) out_.push_back(',');
    nonempty_.back() = true;
  }
}

void Writer::Null() {
  separate();
  out_.append("null");
}

void Writer::Bool(bool value) {
  separate();
  out_.append(value ? "true" : "false");
}

void Writer::Int(int64_t value) {
  separate();
  // The longest 64-bit integer takes 20 characters, sign included, so the conversion cannot run
  // out of room.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void Writer::Uint(uint64_t value) {
  separate();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void Writer::Double(double value) {
  // Tested before `separate`, because `Null` calls it itself; a second call would add a stray
  // comma.
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  separate();
  char buffer[32];
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::Float(float value) {
  if (!std::isfinite(value)) {
    Null();
    return;
  }
  separate();
  char buffer[24];
  // Uses the float overload; widening to double first would print the extra digits of 1.1f.
  out_.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

void Writer::String(std::string_view text) {
  separate();
  out_.push_back('"');
  // Runs of bytes that stand as they are (most text) are copied whole; only quotes, backslashes,
  // control characters and the starts of multi-byte sequences are looked at one by one.
  const char* data = text.data();
  // Start of the bytes accepted but not yet copied; they are flushed before each replacement and
  // once after the loop.
  size_t run = 0;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = utf8SequenceLength(text.substr(i));
      if (n > 0) {
        i += n;
        continue;
      }
    }
    out_.append(data + run, i - run);
    if (std::string_view escape = shortEscape(c); !escape.empty()) {
      out_.append(escape);
    } else if (c < 0x20) {
      const char escaped[] = {
          '\\', 'u', '0', '0', base::kLowerHexDigits[c >> 4], base::kLowerHexDigits[c & 0xF]};
      out_.append(escaped, sizeof escaped);
    } else {
      out_.append("\ufffd");  // not UTF-8
    }
    // Only one byte is consumed after an escape or an invalid byte, so scanning resumes at the
    // very next one. For a, FF, b the loop flushes "a", writes U+FFFD, sets the run to 2, and the
    // last append adds "b".
    run = ++i;
  }
  out_.append(data + run, i - run);
  out_.push_back('"');
}

void Writer::BeginObject() {
  separate();
  out_.push_back('{');
  nonempty_.push_back(false);
}

void Writer::Key(std::string_view name) {
  // `String` also places the comma before the key; the flag is set only afterwards, so that it
  // applies to the value that follows.
  String(name);
  out_.push_back(':');
  after_key_ = true;
}

void Writer::RawKey(std::string_view quoted_name_and_colon) {
  separate();
  out_.append(quoted_name_and_colon);
  after_key_ = true;
}

void Writer::EndObject() {
  nonempty_.pop_back();
  out_.push_back('}');
}

void Writer::BeginArray() {
  separate();
  out_.push_back('[');
  nonempty_.push_back(false);
}

void Writer::EndArray() {
  nonempty_.pop_back();
  out_.push_back(']');
}

void Writer::Raw(std::string_view json) {
  separate();
  out_.append(json);
}

void Writer::RawPieces(const std::vector<std::string>& pieces) {
  // Called once for all pieces, as together they form a single value; any commas between them must
  // be in their own text.
  separate();
  for (const std::string& piece : pieces) {
    if (!sink_ || piece.size() < sink_threshold_) {
      out_.append(piece);
      continue;
    }
    // Earlier output, including the separator just written, has to reach the sink before the piece
    // to keep the text in order. Smaller pieces stay in the output until the next large one or the
    // caller's final pass.
    if (!out_.empty()) sink_(out_);
    out_.clear();
    sink_(piece);
  }
}

void Writer::Value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      Null();
      break;
    case boost::json::kind::bool_:
      Bool(value.get_bool());
      break;
    case boost::json::kind::int64:
      Int(value.get_int64());
      break;
    case boost::json::kind::uint64:
      Uint(value.get_uint64());
      break;
    case boost::json::kind::double_:
      Double(value.get_double());
      break;
    case boost::json::kind::string:
      String(value.get_string());
      break;
    case boost::json::kind::array:
      BeginArray();
      for (const auto& item : value.get_array()) Value(item);
      EndArray();
      break;
    case boost::json::kind::object:
      BeginObject();
      for (const auto& [key, item] : value.get_object()) {
        Key(key);
        Value(item);
      }
      EndObject();
      break;
  }
}

std::string FormatDouble(double value) {
  // Unlike `Writer::Double` there is no check for finiteness: infinity or NaN would come out as
  // text that is not JSON.
  char buffer[32];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  return std::string(buffer, end);
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding keeps the byte count, so different lengths can never match. Bytes outside A to Z are
  // compared as they are, so non-ASCII letters match only in the same case.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view KindName(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

base::Error TypeError(const boost::json::value& value, std::string_view where,
                      std::string_view type) {
  return base::Errorf("json: cannot decode {} into {} of type {}", KindName(value), where, type);
}

// Recurses through arrays and objects, keeping the order of elements and members. Integers beyond
// 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
boost::json::value UntypedCopy(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::array: {
      boost::json::array out;
      out.reserve(value.get_array().size());
      for (const auto& item : value.get_array()) out.push_back(UntypedCopy(item));
      return out;
    }
    case boost::json::kind::object: {
      boost::json::object out;
      for (const auto& [key, item] : value.get_object()) out[key] = UntypedCopy(item);
      return out;
    }
    default:
      return value;
  }
}

base::Result<boost::json::value> Parse(std::string_view text) {
  // Blank input is caught here so that it gives "EOF" instead of the parser's own message.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return base::Fail(base::Error::New("EOF"));
  }
  boost::json::error_code ec;
  boost::json::parse_options options;
  // The library's default limit is 32 levels, too low for deeply nested filters.
  options.max_depth = kMaxDepth;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  // Tested before the general case so that the message can name the limit.
  if (ec == boost::json::error::too_deep) {
    return base::Fail(base::Errorf("json: nested deeper than {} levels", kMaxDepth));
  }
  if (ec) return base::Fail(base::Errorf("json: {}", ec.message()));
  return value;
}

}  // namespace zeduve::tools::types::json
