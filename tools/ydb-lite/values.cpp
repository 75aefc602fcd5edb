/*
 * Carries values between YDB protobufs, SQLite and StorageValue, the variant in the middle.
 * DecodeParameter turns a typed protobuf value into the storage form that BindValue can bind, and
 * EncodeColumn turns a result column into a protobuf value. CastFunction reads its argument with
 * FromSqlite, converts it with ToStorage and hands it back through ResultValue; EncodeColumn also
 * uses ToStorage where a column's storage may not fit its type. A null travels as std::monostate,
 * while an empty optional means that a conversion failed.
 */
#include "tools/ydb-lite/values.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "base/hex.h"

namespace tools::ydb_lite {

using namespace detail;  // the shared helpers of value_text.h

namespace {

// Without a precision to_chars writes the shortest text that reads back as the same double, which
// fits easily into the buffer.
std::string toShortest(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, end);
}

bool isValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    if (c >= 0x80) {
      // The top bits of the lead byte tell how many continuation bytes follow: 0xE2 starts with
      // 1110, so two more bytes must come.
      if ((c >> 5) == 0x6) {
        n = 1;
      } else if ((c >> 4) == 0xe) {
        n = 2;
      } else if ((c >> 3) == 0x1e) {
        n = 3;
      } else {
        return false;
      }
    }
    // A sequence cut off by the end of the text fails here, before the loop below could read past
    // it.
    if (i + n >= s.size() && n > 0) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<uint64_t> parseUint64(std::string_view s) {
  s = trim(s);
  // from_chars takes no "+", so it is removed here. A "-" makes the unsigned parse fail.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::optional<double> parseDouble(std::string_view s) {
  // strtod needs a terminated text, which a string_view does not promise, hence the copy.
  std::string text(trim(s));
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Blob bytes come back as they are, without a check that they are UTF-8. Only a null has no text.
std::optional<std::string> textOf(const StorageValue& input) {
  if (auto* i = std::get_if<int64_t>(&input)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&input)) return toShortest(*d);
  if (auto* s = std::get_if<std::string>(&input)) return *s;
  if (auto* b = std::get_if<Blob>(&input)) return b->bytes;
  return std::nullopt;
}

// SQLite's integers are signed 64-bit: 9223372036854775807 stays an integer, and
// 9223372036854775808 becomes a text.
StorageValue uint64Storage(uint64_t value) {
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return StorageValue(std::to_string(value));
  }
  return StorageValue(static_cast<int64_t>(value));
}

// A decimal as a double when that is exact, else as its canonical text (see types.h).
StorageValue decimalStorage(__int128 unscaled, int scale) {
  std::string text = FormatDecimal(unscaled, scale);
  int significant = 0;
  bool leading = true;
  size_t last_nonzero = 0, count = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) continue;
    // Zeros before the first other digit do not count, so "0.05" has one significant digit.
    if (leading && c == '0') continue;
    leading = false;
    ++count;
    if (c != '0') last_nonzero = count;
  }
  // Trailing zeros fall away as well: "15.00" has two significant digits. Zero has none and is
  // kept as a double.
  significant = static_cast<int>(last_nonzero);
  // 15 is the number of decimal digits that a double is sure to keep.
  if (significant <= 15) return StorageValue(std::strtod(text.c_str(), nullptr));
  return StorageValue(text);
}

// Gives nothing for values that do not fit the type instead of wrapping them. Doubles lose their
// fraction toward zero: 2.9 becomes 2 and -2.9 becomes -2.
std::optional<StorageValue> toInteger(const Type& type, const StorageValue& input) {
  const int bits = type.IntegerBits();
  const bool is_signed = type.IsSignedInteger();
  // Uint64 above the Int64 range is kept as a double (see values.h).
  if (!is_signed && bits == 64) {
    if (auto* s = std::get_if<std::string>(&input)) {
      auto u = parseUint64(*s);
      if (!u) return std::nullopt;
      return uint64Storage(*u);
    }
    if (auto* d = std::get_if<double>(&input)) {
      // Written as a negation so that NaN is refused too. The upper bound is 2^64, the first
      // double that the cast could not hold.
      if (!(*d >= 0) || *d >= 18446744073709551616.0) return std::nullopt;
      return uint64Storage(static_cast<uint64_t>(*d));
    }
  }
  // A Uint64 given as an int64_t also comes this way and needs just the sign check further down.
  int64_t value = 0;
  if (auto* i = std::get_if<int64_t>(&input)) {
    value = *i;
  } else if (auto* d = std::get_if<double>(&input)) {
    // 9.2e18 lies a little below 2^63, so the cast cannot overflow; NaN fails the comparison as
    // well.
    if (!(std::fabs(*d) < 9.2e18)) return std::nullopt;
    value = static_cast<int64_t>(*d);
  } else if (auto* s = std::get_if<std::string>(&input)) {
    auto parsed = parseInt64(*s);
    if (!parsed) return std::nullopt;
    value = *parsed;
  } else {
    return std::nullopt;
  }
  if (bits < 64) {
    // For 8 bits this gives -128..127 signed and 0..255 unsigned. The shifts go no further than
    // 32, so they stay within int64_t.
    const int64_t min = is_signed ? -(int64_t{1} << (bits - 1)) : 0;
    const int64_t max = is_signed ? (int64_t{1} << (bits - 1)) - 1 : (int64_t{1} << bits) - 1;
    if (value < min || value > max) return std::nullopt;
  } else if (!is_signed && value < 0) {
    return std::nullopt;
  }
  return StorageValue(value);
}

// Accepts a stored date/time text or a number of units since the epoch.
std::optional<int64_t> microsOf(const StorageValue& input, int64_t unit_micros) {
  // A text carries its own units, so unit_micros applies to numbers only: 1 with the unit of a day
  // is 86400000000.
  if (auto* s = std::get_if<std::string>(&input)) return ParseTimestamp(*s);
  if (auto* i = std::get_if<int64_t>(&input)) return *i * unit_micros;
  if (auto* d = std::get_if<double>(&input)) return static_cast<int64_t>(*d) * unit_micros;
  return std::nullopt;
}

__int128 halvesToInt128(uint64_t low, uint64_t high) {
  // Joined as unsigned, where the shift is defined. The top bit of high then becomes the sign, so
  // two halves of all ones make -1.
  return static_cast<__int128>((static_cast<unsigned __int128>(high) << 64) | low);
}

// Reads whichever integer field is set, since the field depends on the type: a Date comes as
// uint32, a Date32 as int32. A value with none of these fields counts as 0.
int64_t intOf(const Ydb::Value& v) {
  switch (v.value_case()) {
    case Ydb::Value::kInt32Value:
      return v.int32_value();
    case Ydb::Value::kUint32Value:
      return v.uint32_value();
    case Ydb::Value::kInt64Value:
      return v.int64_value();
    case Ydb::Value::kUint64Value:
      return static_cast<int64_t>(v.uint64_value());
    case Ydb::Value::kBoolValue:
      return v.bool_value();
    default:
      return 0;
  }
}

// Trusts the declared type for the meaning and the value for the field that is set. The error text
// is written only when nothing is returned.
std::optional<StorageValue> decodeValue(const Type& type, const Ydb::Value& v, std::string* error) {
  if (v.value_case() == Ydb::Value::kNullFlagValue) return StorageValue();
  // Type holds one optional level, so values wrapped for nested optionals are unwrapped down to
  // the innermost one.
  if (v.value_case() == Ydb::Value::kNestedValue) return decodeValue(type, v.nested_value(), error);
  if (type.kind == Type::Kind::kNull) return StorageValue();
  if (type.kind == Type::Kind::kDecimal) {
    return decimalStorage(halvesToInt128(v.low_128(), v.high_128()), type.scale);
  }
  switch (type.prim) {
    case Prim::kBool:
    case Prim::kInt8:
    case Prim::kInt16:
    case Prim::kInt32:
    case Prim::kInt64:
    case Prim::kUint8:
    case Prim::kUint16:
    case Prim::kUint32:
    case Prim::kInterval:
    case Prim::kInterval64:
      return StorageValue(intOf(v));
    case Prim::kUint64:
      // A uint64 field is read directly, because intOf would turn values above the Int64 range
      // negative.
      return uint64Storage(v.value_case() == Ydb::Value::kUint64Value
                               ? v.uint64_value()
                               : static_cast<uint64_t>(intOf(v)));
    case Prim::kFloat:
      return StorageValue(static_cast<double>(v.float_value()));
    case Prim::kDouble:
      return StorageValue(v.double_value());
    case Prim::kDate:
    case Prim::kDate32:
      return StorageValue(FormatDate(intOf(v)));
    case Prim::kDatetime:
    case Prim::kDatetime64:
      return StorageValue(FormatDatetime(intOf(v)));
    case Prim::kTimestamp:
    case Prim::kTimestamp64:
      return StorageValue(FormatTimestamp(intOf(v)));
    case Prim::kString:
    case Prim::kYson: {
      const std::string& bytes =
          v.value_case() == Ydb::Value::kTextValue ? v.text_value() : v.bytes_value();
      // SQLite never finds a text and a blob equal, so bytes that form UTF-8 are kept as text,
      // where they can match string literals. Only other bytes become a blob.
      if (isValidUtf8(bytes)) return StorageValue(bytes);
      return StorageValue(Blob{bytes});
    }
    case Prim::kUuid:
      return StorageValue(UuidFromHalves(v.low_128(), v.high_128()));
    case Prim::kUtf8:
    case Prim::kJson:
    case Prim::kJsonDocument:
    case Prim::kDyNumber:
    case Prim::kTzDate:
    case Prim::kTzDatetime:
    case Prim::kTzTimestamp:
      return StorageValue(v.text_value());
  }
  *error = "unsupported parameter type " + type.Text();
  return std::nullopt;
}

void setNull(Ydb::Value* out) { out->set_null_flag_value(google::protobuf::NULL_VALUE); }

void setDecimal(Ydb::Value* out, __int128 unscaled) {
  // The unsigned cast keeps the two's complement bits, so -1 fills both halves with ones.
  // halvesToInt128 reads them back.
  auto bits = static_cast<unsigned __int128>(unscaled);
  out->set_low_128(static_cast<uint64_t>(bits));
  out->set_high_128(static_cast<uint64_t>(bits >> 64));
}

}  // namespace

// A text must be a number as a whole. Nulls and blobs have no number.
std::optional<double> NumberOf(const StorageValue& value) {
  if (auto* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&value)) return *d;
  if (auto* s = std::get_if<std::string>(&value)) return parseDouble(*s);
  return std::nullopt;
}

// Converts a value to the form its type is stored in, the same for equal values, so that SQLite
// can compare them. A null succeeds and stays null whatever the type; an empty result means that
// the value does not convert.
std::optional<StorageValue> ToStorage(const Type& type, const StorageValue& input) {
  if (std::holds_alternative<std::monostate>(input)) return StorageValue();
  if (type.kind == Type::Kind::kNull) return StorageValue();
  if (type.kind == Type::Kind::kDecimal) {
    std::optional<__int128> unscaled;
    if (auto* s = std::get_if<std::string>(&input)) {
      unscaled = ParseDecimal(*s, type.scale);
    } else if (auto* i = std::get_if<int64_t>(&input)) {
      // Integers and doubles take the way through a text, which leaves scaling and rounding to
      // ParseDecimal alone.
      unscaled = ParseDecimal(std::to_string(*i), type.scale);
    } else if (auto* d = std::get_if<double>(&input)) {
      char buf[400];
      // Fixed notation, because ParseDecimal reads no exponent. The largest double has 309 digits
      // and the smallest ones need somewhat over 320 characters, so 400 are enough. Infinities and
      // NaN are printed as words, which ParseDecimal refuses.
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d, std::chars_format::fixed);
      if (ec == std::errc()) unscaled = ParseDecimal(std::string_view(buf, end - buf), type.scale);
    }
    if (!unscaled) return std::nullopt;
    return decimalStorage(*unscaled, type.scale);
  }
  if (type.IsInteger()) return toInteger(type, input);
  switch (type.prim) {
    case Prim::kBool: {
      if (auto* s = std::get_if<std::string>(&input)) {
        // Only these spellings count: the text "2" fails, while the number 2 is true.
        auto t = trim(*s);
        if (t == "true" || t == "TRUE" || t == "True" || t == "1") return StorageValue(int64_t{1});
        if (t == "false" || t == "FALSE" || t == "False" || t == "0") {
          return StorageValue(int64_t{0});
        }
        return std::nullopt;
      }
      auto n = NumberOf(input);
      if (!n) return std::nullopt;
      return StorageValue(int64_t{*n != 0});
    }
    case Prim::kFloat:
    case Prim::kDouble: {
      auto n = NumberOf(input);
      if (!n) return std::nullopt;
      // Going through float stores what a Float can really hold: 0.1 becomes about 0.10000000149.
      return StorageValue(type.prim == Prim::kFloat ? static_cast<double>(static_cast<float>(*n))
                                                    : *n);
    }
    case Prim::kInterval:
    case Prim::kInterval64: {
      if (auto* s = std::get_if<std::string>(&input)) {
        auto micros = ParseInterval(*s);
        if (!micros) return std::nullopt;
        return StorageValue(*micros);
      }
      auto n = NumberOf(input);
      if (!n) return std::nullopt;
      // A number is taken as microseconds, like a plain integer in ParseInterval.
      return StorageValue(static_cast<int64_t>(*n));
    }
    case Prim::kDate:
    case Prim::kDate32: {
      if (std::holds_alternative<std::string>(input)) {
        auto days = ParseDate(std::get<std::string>(input));
        if (!days) return std::nullopt;
        // Printing the parsed date again normalizes it: "2024-05-01T10:00:00Z" is stored as
        // "2024-05-01".
        return StorageValue(FormatDate(*days));
      }
      // Numbers count days since the epoch.
      auto micros = microsOf(input, kSecondsPerDay * kMicrosPerSecond);
      if (!micros) return std::nullopt;
      return StorageValue(FormatDate(floorDiv(*micros, kSecondsPerDay * kMicrosPerSecond)));
    }
    case Prim::kDatetime:
    case Prim::kDatetime64: {
      auto micros = microsOf(input, kMicrosPerSecond);
      if (!micros) return std::nullopt;
      // Cuts a fraction of a second off, downward before the epoch too.
      return StorageValue(FormatDatetime(floorDiv(*micros, kMicrosPerSecond)));
    }
    case Prim::kTimestamp:
    case Prim::kTimestamp64: {
      // Unit 1, since a number for this type is in microseconds already.
      auto micros = microsOf(input, 1);
      if (!micros) return std::nullopt;
      return StorageValue(FormatTimestamp(*micros));
    }
    case Prim::kTzDate:
    case Prim::kTzDatetime:
    case Prim::kTzTimestamp: {
      auto text = textOf(input);
      // The comma separates the time from its zone. Its presence is the only demand, and the text
      // is kept as given.
      if (!text || text->find(',') == std::string::npos) return std::nullopt;
      return StorageValue(*text);
    }
    case Prim::kUuid: {
      auto text = textOf(input);
      if (!text) return std::nullopt;
      auto halves = UuidToHalves(*text);
      if (!halves) return std::nullopt;
      // The way through the halves and back yields lower-case digits, so UUIDs written in either
      // case are stored alike.
      return StorageValue(UuidFromHalves((*halves)[0], (*halves)[1]));
    }
    case Prim::kString:
    case Prim::kYson:
      if (std::holds_alternative<Blob>(input)) return input;
      // textOf has nothing to give only for a null, and nulls have returned at the top, so the
      // result may be dereferenced.
      return StorageValue(*textOf(input));
    default: {
      auto text = textOf(input);
      // These types are stored as text, so a blob passes too when its bytes are UTF-8. What the
      // text says, such as its JSON syntax, is not looked at.
      if (!text || !isValidUtf8(*text)) return std::nullopt;
      return StorageValue(*text);
    }
  }
}

// Writes the value as a literal that SQLite reads back with the same storage class.
std::string SqlLiteral(const StorageValue& value) {
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&value)) {
    if (std::isnan(*d)) return SqlLiteral(std::string(kNanText));
    // SQLite reads numbers beyond the double range as infinities.
    if (std::isinf(*d)) return *d > 0 ? "9e999" : "-9e999";
    std::string text = toShortest(*d);
    // Keeps the literal a floating-point one: 3 is written "3.0", where "3" would be read as an
    // integer.
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
  }
  if (auto* s = std::get_if<std::string>(&value)) {
    std::string out = "'";
    for (char c : *s) {
      // A quote inside the text is doubled: it's becomes 'it''s'.
      if (c == '\'') out += '\'';
      out += c;
    }
    return out + "'";
  }
  if (auto* b = std::get_if<Blob>(&value)) {
    std::string out = "X'";
    for (unsigned char c : b->bytes) {
      out += base::kLowerHexDigits[c >> 4];
      out += base::kLowerHexDigits[c & 15];
    }
    return out + "'";
  }
  return "NULL";
}

void EncodeColumn(sqlite3_stmt* stmt, int column, const Type& type, Ydb::Value* out) {
  // Asked before any text or blob access, because those may convert the value in place and leave
  // its reported type undefined.
  const int storage = sqlite3_column_type(stmt, column);
  if (storage == SQLITE_NULL || type.kind == Type::Kind::kNull) {
    setNull(out);
    return;
  }
  auto text = [&] {
    // The pointer is fetched before the length: sqlite3_column_bytes measures the form the value
    // has after the conversion to text.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return std::string(p ? p : "", sqlite3_column_bytes(stmt, column));
  };
  // Decimals must leave before the switch below, as their prim is a filler that reads as Double.
  if (type.kind == Type::Kind::kDecimal) {
    std::optional<__int128> unscaled;
    if (storage == SQLITE_INTEGER) {
      // Scales the integer as ToStorage does: 5 in a Decimal(22,9) column gives the unscaled
      // 5000000000.
      unscaled = ParseDecimal(std::to_string(sqlite3_column_int64(stmt, column)), type.scale);
    } else if (storage == SQLITE_FLOAT) {
      char buf[400];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(stmt, column),
                                     std::chars_format::fixed);
      if (ec == std::errc()) unscaled = ParseDecimal(std::string_view(buf, end - buf), type.scale);
    } else {
      unscaled = ParseDecimal(text(), type.scale);
    }
    if (unscaled) {
      setDecimal(out, *unscaled);
    } else {
      setNull(out);
    }
    return;
  }
  // Values whose storage does not match the type (expressions, loose inserts) are converted.
  auto stored = [&]() -> StorageValue {
    switch (storage) {
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt, column);
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt, column);
      case SQLITE_BLOB: {
        // SQLite returns a null pointer for an empty blob, hence the fallback to "".
        const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
        return Blob{std::string(p ? p : "", sqlite3_column_bytes(stmt, column))};
      }
      default:
        return text();
    }
  };
  switch (type.prim) {
    case Prim::kBool:
      if (storage == SQLITE_INTEGER) {
        out->set_bool_value(sqlite3_column_int64(stmt, column) != 0);
      } else if (auto v = ToStorage(type, stored()); v && std::holds_alternative<int64_t>(*v)) {
        out->set_bool_value(std::get<int64_t>(*v) != 0);
      } else {
        setNull(out);
      }
      return;
    case Prim::kInt8:
    case Prim::kInt16:
    case Prim::kInt32:
      // Int8 and Int16 have no protobuf field of their own and share int32 with Int32; the
      // unsigned types do the same with uint32 below.
      out->set_int32_value(static_cast<int32_t>(sqlite3_column_int64(stmt, column)));
      return;
    case Prim::kInt64:
    case Prim::kInterval:
    case Prim::kInterval64:
      out->set_int64_value(sqlite3_column_int64(stmt, column));
      return;
    case Prim::kUint8:
    case Prim::kUint16:
    case Prim::kUint32:
      out->set_uint32_value(static_cast<uint32_t>(sqlite3_column_int64(stmt, column)));
      return;
    case Prim::kUint64:
      if (storage == SQLITE_FLOAT) {
        double d = sqlite3_column_double(stmt, column);
        // Clamps to the range of the type, as casting a double outside it is undefined. The bound
        // rounds to 2^64 when read as a double, so anything below it can be cast.
        out->set_uint64_value(d <= 0                        ? 0
                              : d >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max()
                                                            : static_cast<uint64_t>(d));
      } else if (storage == SQLITE_TEXT) {
        // Values above the Int64 range come as text, the way uint64Storage writes them.
        out->set_uint64_value(parseUint64(text()).value_or(0));
      } else {
        out->set_uint64_value(static_cast<uint64_t>(sqlite3_column_int64(stmt, column)));
      }
      return;
    case Prim::kFloat:
    case Prim::kDouble: {
      auto number = NumberOf(stored());
      if (!number) {
        setNull(out);
      } else if (type.prim == Prim::kFloat) {
        out->set_float_value(static_cast<float>(*number));
      } else {
        out->set_double_value(*number);
      }
      return;
    }
    case Prim::kDate:
    case Prim::kDate32:
    case Prim::kDatetime:
    case Prim::kDatetime64:
    case Prim::kTimestamp:
    case Prim::kTimestamp64: {
      // ToStorage first brings numbers and longer texts to the unit of the type, days for a Date
      // or seconds for a Datetime, so that one ParseTimestamp call serves all six types.
      auto normalized = ToStorage(type, stored());
      auto micros = normalized && std::holds_alternative<std::string>(*normalized)
                        ? ParseTimestamp(std::get<std::string>(*normalized))
                        : std::nullopt;
      if (!micros) {
        setNull(out);
        return;
      }
      const int64_t day = kSecondsPerDay * kMicrosPerSecond;
      // The older types use unsigned fields and the wide ones signed fields, which can hold times
      // before 1970. For 1970-01-02 micros is 86400000000, which gives 1 for a Date and 86400 for
      // a Datetime.
      switch (type.prim) {
        case Prim::kDate:
          out->set_uint32_value(static_cast<uint32_t>(floorDiv(*micros, day)));
          break;
        case Prim::kDate32:
          out->set_int32_value(static_cast<int32_t>(floorDiv(*micros, day)));
          break;
        case Prim::kDatetime:
          out->set_uint32_value(static_cast<uint32_t>(floorDiv(*micros, kMicrosPerSecond)));
          break;
        case Prim::kDatetime64:
          out->set_int64_value(floorDiv(*micros, kMicrosPerSecond));
          break;
        case Prim::kTimestamp:
          out->set_uint64_value(static_cast<uint64_t>(*micros));
          break;
        default:
          out->set_int64_value(*micros);
          break;
      }
      return;
    }
    case Prim::kString:
    case Prim::kYson: {
      // Works for text columns as well, whose bytes SQLite hands out unchanged, so both storage
      // forms of decodeValue come back.
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, column));
      out->set_bytes_value(p ? p : "", sqlite3_column_bytes(stmt, column));
      return;
    }
    case Prim::kUuid: {
      auto halves = UuidToHalves(text());
      if (!halves) {
        setNull(out);
        return;
      }
      out->set_low_128((*halves)[0]);
      out->set_high_128((*halves)[1]);
      return;
    }
    default:
      out->set_text_value(text());
      return;
  }
}

// Fills error whenever it returns nothing, either here for the type or in decodeValue for the
// value.
std::optional<StorageValue> DecodeParameter(const Ydb::TypedValue& value, std::string* error) {
  auto type = FromProto(value.type());
  if (!type) {
    *error = "unsupported parameter type";
    return std::nullopt;
  }
  return decodeValue(*type, value.value(), error);
}

void BindValue(sqlite3_stmt* stmt, int index, const StorageValue& value) {
  if (auto* i = std::get_if<int64_t>(&value)) {
    sqlite3_bind_int64(stmt, index, *i);
  } else if (auto* d = std::get_if<double>(&value); d && std::isnan(*d)) {
    // sqlite3_bind_double would turn NaN into NULL, so NaN is bound as its text. That constant
    // outlives the statement and needs no copy.
    sqlite3_bind_text(stmt, index, kNanText.data(), static_cast<int>(kNanText.size()),
                      SQLITE_STATIC);
  } else if (d) {
    sqlite3_bind_double(stmt, index, *d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the value may be gone by the time the
    // statement runs.
    sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else if (auto* b = std::get_if<Blob>(&value)) {
    sqlite3_bind_blob(stmt, index, b->bytes.data(), static_cast<int>(b->bytes.size()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(stmt, index);
  }
}

void ToProto(const Type& type, Ydb::Type* out) {
  // Null has to be handled before the optional case: AsRequired leaves it optional, and the
  // recursion below would not end.
  if (type.kind == Type::Kind::kNull) {
    out->set_null_type(google::protobuf::NULL_VALUE);
    return;
  }
  if (type.optional) {
    // The wrapper goes out first, and the second call, with the flag cleared, writes the item
    // inside it.
    ToProto(type.AsRequired(), out->mutable_optional_type()->mutable_item());
    return;
  }
  if (type.kind == Type::Kind::kDecimal) {
    out->mutable_decimal_type()->set_precision(type.precision);
    out->mutable_decimal_type()->set_scale(type.scale);
    return;
  }
  // Relies on Prim having the same numbers as the protobuf ids; FromProto casts the other way.
  out->set_type_id(static_cast<Ydb::Type::PrimitiveTypeId>(type.prim));
}

// The inverse of ToProto, except that nested optionals collapse into one because Type has a single
// flag. Containers such as lists give nothing.
std::optional<Type> FromProto(const Ydb::Type& type) {
  switch (type.type_case()) {
    case Ydb::Type::kTypeId: {
      auto candidate = Type::Primitive(static_cast<Prim>(type.type_id()));
      // Only ids of the catalog round-trip through their text.
      auto known = Type::Parse(candidate.BaseText());
      if (!known) return std::nullopt;
      return candidate;
    }
    case Ydb::Type::kDecimalType:
      return Type::Decimal(static_cast<int>(type.decimal_type().precision()),
                           static_cast<int>(type.decimal_type().scale()));
    case Ydb::Type::kOptionalType: {
      auto inner = FromProto(type.optional_type().item());
      if (!inner) return std::nullopt;
      return inner->AsOptional();
    }
    case Ydb::Type::kNullType:
      return Type::Null();
    default:
      return std::nullopt;
  }
}

// Copies the argument out, since SQLite owns the memory behind it and may reuse it after the call.
StorageValue FromSqlite(sqlite3_value* value) {
  switch (sqlite3_value_type(value)) {
    case SQLITE_INTEGER:
      return sqlite3_value_int64(value);
    case SQLITE_FLOAT:
      return sqlite3_value_double(value);
    case SQLITE_TEXT: {
      // As in EncodeColumn, the pointer comes before the length.
      const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
      return std::string(p ? p : "", sqlite3_value_bytes(value));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(value));
      return Blob{std::string(p ? p : "", sqlite3_value_bytes(value))};
    }
    default:
      return std::monostate();
  }
}

void CastFunction(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_error(context, "ydb_cast takes a value and a type", -1);
    return;
  }
  // The type text is the same for every row: parse it once per statement.
  auto* type = static_cast<Type*>(sqlite3_get_auxdata(context, 1));
  if (type == nullptr) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    // A NULL type argument is read as an empty text, which Parse refuses, so it ends in the error
    // below.
    auto parsed = Type::Parse(text ? text : "");
    if (!parsed) {
      sqlite3_result_error(context, "unknown type in CAST", -1);
      return;
    }
    type = new Type(*parsed);
    // From here on SQLite owns the object and frees it with this deleter, possibly before the call
    // returns.
    sqlite3_set_auxdata(context, 1, type, [](void* p) { delete static_cast<Type*>(p); });
    // Read back instead of reusing the pointer from new, which is dangling if SQLite has already
    // run the deleter.
    type = static_cast<Type*>(sqlite3_get_auxdata(context, 1));
    if (type == nullptr) {
      // SQLite dropped the cache right away (out of memory); parse again for this row.
      static thread_local Type local;
      local = *parsed;
      type = &local;
    }
  }
  // A value that does not convert gives NULL and not an error: casting 'abc' to Int32 or 300 to
  // Uint8 yields NULL.
  ResultValue(context, ToStorage(*type, FromSqlite(argv[0])).value_or(StorageValue()));
}

// The counterpart of BindValue for function results, with the same choice of SQLite type for each
// alternative.
void ResultValue(sqlite3_context* context, const StorageValue& value) {
  if (auto* i = std::get_if<int64_t>(&value)) {
    sqlite3_result_int64(context, *i);
  } else if (auto* d = std::get_if<double>(&value); d && std::isnan(*d)) {
    // Sent as text for the same reason as in BindValue: sqlite3_result_double would make it NULL.
    sqlite3_result_text(context, kNanText.data(), static_cast<int>(kNanText.size()), SQLITE_STATIC);
  } else if (d) {
    sqlite3_result_double(context, *d);
  } else if (auto* s = std::get_if<std::string>(&value)) {
    // The copy is needed because CastFunction passes a temporary that dies when the call ends.
    sqlite3_result_text(context, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  } else if (auto* b = std::get_if<Blob>(&value)) {
    sqlite3_result_blob(context, b->bytes.data(), static_cast<int>(b->bytes.size()),
                        SQLITE_TRANSIENT);
  } else {
    sqlite3_result_null(context);
  }
}

}  // namespace tools::ydb_lite
