// Record validation and sanitising driven by the rules each record declares on its members (see
// zeduve/tools/types/json.h): `Field("id", &R::Id).Binding("required,gt=0")` or
// `.Sanitize("trim,lower")`.
//
// Validation rules: required, omitempty (skips the other rules of an empty member), len, min,
// max (lengths of texts in characters and of lists, values of numbers), eq, ne, gt, gte, lt, lte,
// oneof (space-separated choices), dive (validate the records of a list), and the rules added with
// `RegisterValidation` on texts. Nested records are validated member by member. A failing member
// is reported under its path of JSON names, "Record.list[0].member".
//
// Transformations: trim, ltrim, rtrim, lower, upper, on texts.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "zeduve/tools/types/json.h"

namespace internal::tools::rest_service {

namespace json = zeduve::tools::types::json;

// One failed rule of one member.
// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct FieldFailure {
  std::string Namespace;  // "GetRowsRequest.connect_fields[0].name"
  std::string tag;        // the rule's name
  std::string param;      // the rule's parameter, "" when it has none
};
// NOLINTEND(readability-identifier-naming)

// What a rule sees of a member's value.
struct Subject {
  enum class Kind { kText, kNumber, kList, kBool, kOther };
  Kind kind = Kind::kOther;
  bool present = false;  // not the zero value (a set optional counts as present)
  std::string text;
  double number = 0;
  size_t length = 0;  // characters of a text, elements of a list
};

template <class M>
Subject SubjectOf(const M& value) {
  Subject s;
  if constexpr (json::IsOptional<M>::value) {
    if (value) s = SubjectOf(*value);
    s.present = value.has_value();
  } else if constexpr (std::is_same_v<M, bool>) {
    s.kind = Subject::Kind::kBool;
    s.present = value;
  } else if constexpr (std::is_arithmetic_v<M> || std::is_enum_v<M>) {
    s.kind = Subject::Kind::kNumber;
    s.number = static_cast<double>(value);
    s.present = value != M{};
  } else if constexpr (std::is_same_v<M, std::string>) {
    s.kind = Subject::Kind::kText;
    s.text = value;
    for (unsigned char c : value) s.length += (c & 0xC0) != 0x80;
    s.present = !value.empty();
  } else if constexpr (json::IsVector<M>::value || json::IsStringMap<M>::value) {
    s.kind = Subject::Kind::kList;
    s.length = value.size();
    s.present = !value.empty();
  } else {
    s.present = !json::IsEmptyValue(value);
  }
  return s;
}

class Validator {
 public:
  using Rule = std::function<bool(const Subject&)>;

  // Adds or replaces a rule under `name`.
  void RegisterValidation(std::string name, Rule rule) {
    custom_[std::move(name)] = std::move(rule);
  }

  // The field failures of `record`, or a failure that is not about one field (a rule that does
  // not exist) as the error.
  template <json::Described T>
  base::Result<std::vector<FieldFailure>> Struct(const T& record) const {
    std::vector<FieldFailure> failures;
    if (base::Error err = walk(record, std::string(json::RecordOf<T>().name), failures)) {
      return base::Fail(err);
    }
    return failures;
  }

 private:
  template <json::Described T>
  base::Error walk(const T& record, const std::string& path,
                   std::vector<FieldFailure>& failures) const {
    base::Error err;
    json::ForEachMember(record, [&](const auto& member, const auto& value) {
      if (err) return;
      const std::string member_path = path + "." + std::string(member.name);
      bool dive = false;
      if (!member.binding.empty()) {
        err = check(SubjectOf(value), member.binding, member_path, failures, dive);
      }
      if (!err) err = descend(value, member_path, failures, dive);
    });
    return err;
  }

  template <class M>
  base::Error descend(const M& value, const std::string& path, std::vector<FieldFailure>& failures,
                      bool dive) const {
    if constexpr (json::Described<M>) {
      return walk(value, path, failures);
    } else if constexpr (json::IsOptional<M>::value) {
      return value ? descend(*value, path, failures, dive) : base::Error();
    } else if constexpr (json::IsVector<M>::value) {
      if (!dive) return {};
      for (size_t i = 0; i < value.size(); ++i) {
        if (base::Error err =
                descend(value[i], path + "[" + std::to_string(i) + "]", failures, false)) {
          return err;
        }
      }
      return {};
    } else {
      return {};
    }
  }

  // Applies the comma-separated `rules`; sets `dive` when they ask to descend into a list.
  base::Error check(const Subject& subject, std::string_view rules, const std::string& path,
                    std::vector<FieldFailure>& failures, bool& dive) const;

  std::map<std::string, Rule, std::less<>> custom_;
};

class Sanitizer {
 public:
  // Applies the declared transformations to `record` and its nested records.
  template <json::Described T>
  base::Error Struct(T& record) const {
    base::Error err;
    json::ForEachMember(record, [&](const auto& member, auto& value) {
      if (err) return;
      if (!member.sanitize.empty()) err = apply(value, member.sanitize, member.name);
      if (!err) err = descend(value);
    });
    return err;
  }

 private:
  template <class M>
  base::Error apply(M& value, std::string_view transformations, std::string_view name) const {
    if constexpr (std::is_same_v<M, std::string>) {
      return transform(value, transformations);
    } else if constexpr (json::IsOptional<M>::value) {
      return value ? apply(*value, transformations, name) : base::Error();
    } else {
      return base::Errorf("sanitizer: transformations on member {} that is not a text", name);
    }
  }

  template <class M>
  base::Error descend(M& value) const {
    if constexpr (json::Described<M>) {
      return Struct(value);
    } else if constexpr (json::IsOptional<M>::value) {
      return value ? descend(*value) : base::Error();
    } else if constexpr (json::IsVector<M>::value) {
      for (auto& item : value) {
        if (base::Error err = descend(item)) return err;
      }
      return {};
    } else {
      return {};
    }
  }

  base::Error transform(std::string& text, std::string_view transformations) const;
};

}  // namespace internal::tools::rest_service
