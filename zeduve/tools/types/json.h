// JSON reading and writing of the connector API's records.
//
// C++ has no member tags, so every record that travels as JSON declares its members next to its
// definition, in declared order, with a free function found by argument-dependent lookup:
//
//   constexpr auto JsonRecord(const FieldValue*) {
//     return json::Describe("FieldValue", json::Field("name", &FieldValue::Name), ...);
//   }
//
// A member's declaration carries its JSON name (the member's own name when the record gives
// none), its validation rules ("required,gt=0"), its sanitising transformations ("trim") and,
// for path parameters, its URI name. `Write` emits the members in that order; `Decode` follows
// the request decoding rules: a JSON member goes to the record member of the same name, else to
// the first whose name differs only in letter case; unknown members are ignored; numbers that
// land in members of undetermined type (`boost::json::value`) become doubles.
//
// The writer writes compact JSON: unset optionals (absent lists) as null, doubles in the shortest
// form that reads back to the same value, and non-finite numbers as null, so that writing never
// fails.
#pragma once

#include <array>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zeduve::tools::types::json {

class Writer {
 public:
  void Null();
  void Bool(bool value);
  void Int(int64_t value);
  void Uint(uint64_t value);
  // Non-finite values are written as null.
  void Double(double value);
  // In the shortest form that reads back as the same float: 1.1f is "1.1".
  void Float(float value);
  // Escapes quotes, backslashes and control characters; invalid UTF-8 becomes U+FFFD.
  void String(std::string_view text);
  void BeginObject();
  void Key(std::string_view name);
  // A member name already written as JSON text with its colon ("\"id\":"), copied as it is: for
  // names written over and over, escaped once.
  void RawKey(std::string_view quoted_name_and_colon);
  void EndObject();
  void BeginArray();
  void EndArray();
  // A complete JSON value (objects keep their member order; numbers as stored).
  void Value(const boost::json::value& value);
  // A value already written as JSON text, copied as it is.
  void Raw(std::string_view json);
  // A value already written as JSON text in pieces, one after another (a large array kept in
  // pieces). With a sink, pieces of its threshold size or more go there (see SetSink).
  void RawPieces(const std::vector<std::string>& pieces);

  // Where large raw pieces go instead of the output: the output so far, then the piece, are
  // handed to `sink` in order (the output starts over empty), so that an answer made of large
  // pieces is passed on without ever being copied into one buffer. The caller passes the output
  // left at the end on too.
  void SetSink(std::function<void(std::string_view)> sink, size_t threshold) {
    sink_ = std::move(sink);
    sink_threshold_ = threshold;
  }

  // Makes room for `bytes` more bytes of output, for a caller that knows roughly how much it
  // will write: a large text then grows without being copied at each doubling.
  void Reserve(size_t bytes) { out_.reserve(out_.size() + bytes); }

  const std::string& str() const { return out_; }
  // The output so far. The writer goes on where it was (inside the same arrays and objects), with
  // an empty output: a long text can be taken in pieces as it is written.
  std::string Take() {
    std::string text;
    text.swap(out_);
    return text;
  }

 private:
  void separate();

  std::string out_;
  std::function<void(std::string_view)> sink_;
  size_t sink_threshold_ = 0;
  // One flag per open object or array: whether it already holds an element.
  std::vector<bool> nonempty_;
  bool after_key_ = false;
};

// The JSON text of a finite double in shortest round-trip form ("1", "2.5", "1e+21").
std::string FormatDouble(double value);

// One member of a record.
template <class T, class M>
struct Member {
  using Owner = T;
  using Type = M;

  std::string_view name;
  M T::*ptr;
  std::string_view binding{};   // validation rules, comma-separated
  std::string_view sanitize{};  // sanitising transformations, comma-separated
  std::string_view uri{};       // path parameter name for URI binding
  bool omit_empty = false;      // left out of written JSON when empty or unset

  constexpr Member Binding(std::string_view rules) const {
    Member m = *this;
    m.binding = rules;
    return m;
  }
  constexpr Member Sanitize(std::string_view transformations) const {
    Member m = *this;
    m.sanitize = transformations;
    return m;
  }
  constexpr Member Uri(std::string_view parameter) const {
    Member m = *this;
    m.uri = parameter;
    return m;
  }
  constexpr Member OmitEmpty() const {
    Member m = *this;
    m.omit_empty = true;
    return m;
  }
};

template <class T, class M>
constexpr Member<T, M> Field(std::string_view name, M T::*ptr) {
  return Member<T, M>{name, ptr};
}

template <class... Ms>
struct Record {
  std::string_view name;  // the record's type name, first segment of validation paths
  std::tuple<Ms...> members;
};

template <class... Ms>
constexpr Record<Ms...> Describe(std::string_view name, Ms... members) {
  return Record<Ms...>{name, std::tuple<Ms...>(members...)};
}

// A record type with a `JsonRecord` declaration.
template <class T>
concept Described = requires {
  JsonRecord(static_cast<const T*>(nullptr));
};

template <Described T>
constexpr auto RecordOf() {
  return JsonRecord(static_cast<const T*>(nullptr));
}

// Calls `f(member_declaration, obj.*ptr)` for every member in declared order.
template <Described T, class F>
void ForEachMember(T& obj, F&& f) {
  constexpr auto kRecord = RecordOf<std::remove_const_t<T>>();
  std::apply([&](const auto&... m) { (f(m, obj.*(m.ptr)), ...); }, kRecord.members);
}

// A type with its own writing and decoding: `JsonWrite(Writer&, const T&)` and
// `JsonDecode(const boost::json::value&, T&, std::string_view where) -> base::Error`, found by
// argument-dependent lookup.
template <class T>
concept CustomWrite = requires(Writer& w, const T& v) {
  JsonWrite(w, v);
};
template <class T>
concept CustomDecode = requires(const boost::json::value& j, T& v, std::string_view where) {
  { JsonDecode(j, v, where) } -> std::same_as<base::Error>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

// Whether a member counts as empty for `omit_empty`.
template <class M>
bool IsEmptyValue(const M& value) {
  if constexpr (IsOptional<M>::value) {
    return !value.has_value();
  } else if constexpr (std::is_same_v<M, boost::json::value>) {
    return value.is_null();
  } else if constexpr (requires { value.empty(); }) {
    return value.empty();
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    return value == M{};
  } else {
    return false;
  }
}

template <class T>
void Write(Writer& w, const T& value) {
  if constexpr (CustomWrite<T>) {
    JsonWrite(w, value);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(value);
  } else if constexpr (std::is_enum_v<T>) {
    Write(w, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(value);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(value);
  } else if constexpr (std::is_same_v<T, float>) {
    w.Float(value);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(value);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    w.Value(value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      Write(w, *value);
    } else {
      w.Null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& item : value) Write(w, item);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    // std::map keeps its keys in byte order, which is the order written.
    w.BeginObject();
    for (const auto& [key, item] : value) {
      w.Key(key);
      Write(w, item);
    }
    w.EndObject();
  } else {
    static_assert(Described<T>, "no JSON form declared for this type");
    w.BeginObject();
    constexpr auto kRecord = RecordOf<T>();
    std::apply(
        [&](const auto&... m) {
          auto one = [&](const auto& member) {
            const auto& field = value.*(member.ptr);
            if (member.omit_empty && IsEmptyValue(field)) return;
            w.Key(member.name);
            Write(w, field);
          };
          (one(m), ...);
        },
        kRecord.members);
    w.EndObject();
  }
}

template <class T>
std::string Marshal(const T& value, size_t size_hint = 0) {
  Writer w;
  w.Reserve(size_hint);
  Write(w, value);
  return w.Take();
}

// ASCII letter-case-insensitive equality, used to match JSON member names.
bool EqualFold(std::string_view a, std::string_view b);

// The JSON kind of `value` in decoding errors: "string", "number", "object", ...
std::string_view KindName(const boost::json::value& value);
base::Error TypeError(const boost::json::value& value, std::string_view where,
                      std::string_view type);
// A copy with every number turned into a double, as values of undetermined type are decoded.
boost::json::value UntypedCopy(const boost::json::value& value);

template <class T>
base::Error Decode(const boost::json::value& j, T& out, std::string_view where);

template <Described T>
constexpr auto MemberNames() {
  return std::apply(
      [](const auto&... m) { return std::array<std::string_view, sizeof...(m)>{m.name...}; },
      RecordOf<T>().members);
}

// Calls `f(member_declaration, obj.*ptr)` for the member at `index`.
template <Described T, class F, size_t... I>
void VisitMemberAt(size_t index, T& obj, F&& f, std::index_sequence<I...>) {
  constexpr auto kRecord = RecordOf<T>();
  auto one = [&](const auto& member) { f(member, obj.*(member.ptr)); };
  ((index == I ? one(std::get<I>(kRecord.members)) : void()), ...);
}

template <Described T>
base::Error DecodeRecord(const boost::json::value& j, T& out, std::string_view where) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, where, RecordOf<T>().name);
  static constexpr auto kNames = MemberNames<T>();
  // Members by key and value rather than a structured binding: clang 14 (the fuzzers' compiler)
  // cannot capture a binding in the lambda below.
  for (const auto& entry : j.get_object()) {
    const boost::json::value& item = entry.value();
    const std::string_view name(entry.key().data(), entry.key().size());
    size_t found = kNames.size();
    for (size_t i = 0; i < kNames.size() && found == kNames.size(); ++i) {
      if (kNames[i] == name) found = i;
    }
    for (size_t i = 0; i < kNames.size() && found == kNames.size(); ++i) {
      if (EqualFold(kNames[i], name)) found = i;
    }
    if (found == kNames.size()) continue;  // members the record lacks are ignored
    base::Error err;
    VisitMemberAt(
        found, out,
        [&](const auto& member, auto& field) {
          err = Decode(item, field, std::string(where) + "." + std::string(member.name));
        },
        std::make_index_sequence<kNames.size()>());
    if (err) return err;
  }
  return {};
}

template <class T>
base::Error Decode(const boost::json::value& j, T& out, std::string_view where) {
  if constexpr (CustomDecode<T>) {
    return JsonDecode(j, out, where);
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    out = UntypedCopy(j);
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return Decode(j, *out, where);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_bool()) return TypeError(j, where, "bool");
    out = j.get_bool();
    return {};
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw = static_cast<std::underlying_type_t<T>>(out);
    if (base::Error err = Decode(j, raw, where)) return err;
    out = static_cast<T>(raw);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    if (j.is_int64() && std::in_range<T>(j.get_int64())) {
      out = static_cast<T>(j.get_int64());
      return {};
    }
    if (j.is_uint64() && std::in_range<T>(j.get_uint64())) {
      out = static_cast<T>(j.get_uint64());
      return {};
    }
    return TypeError(j, where, std::is_signed_v<T> ? "integer" : "unsigned integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    if (!j.is_number()) return TypeError(j, where, "number");
    out = static_cast<T>(j.to_number<double>());
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, where, "string");
    out.assign(j.get_string().data(), j.get_string().size());
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_array()) return TypeError(j, where, "array");
    const auto& array = j.get_array();
    out.clear();
    out.resize(array.size());
    for (size_t i = 0; i < array.size(); ++i) {
      const std::string path = std::string(where) + "[" + std::to_string(i) + "]";
      if (base::Error err = Decode(array[i], out[i], path)) return err;
    }
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    if (j.is_null()) {
      out.clear();
      return {};
    }
    if (!j.is_object()) return TypeError(j, where, "object");
    for (const auto& [key, item] : j.get_object()) {
      std::string name(key.data(), key.size());
      if (base::Error err = Decode(item, out[name], std::string(where) + "." + name)) return err;
    }
    return {};
  } else {
    static_assert(Described<T>, "no JSON form declared for this type");
    return DecodeRecord(j, out, where);
  }
}

// How deep a parsed value may nest: a filter tree of 500 levels, two JSON levels each, fits.
inline constexpr size_t kMaxDepth = 1100;

// Parses one JSON value; an empty text fails with "EOF", a value nested deeper than `kMaxDepth`
// with "json: nested deeper than 1100 levels", a malformed one with the parser's message.
base::Result<boost::json::value> Parse(std::string_view text);

// Parses `text` and decodes it into the record `out`.
template <Described T>
base::Error Unmarshal(std::string_view text, T& out) {
  auto parsed = Parse(text);
  if (!parsed) return parsed.error();
  return Decode(*parsed, out, RecordOf<T>().name);
}

}  // namespace zeduve::tools::types::json
