/*
 * Applies the rule and transformation strings that records declare on their members. The templates
 * in validator.h walk a record, reduce each value to a Subject or a text, and call check or
 * transform here. A value that breaks a rule is added to the failures and the walk goes on,
 * whereas a rule or transformation that cannot run is returned as an error and ends it.
 */
#include "internal/tools/rest-service/validator.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace internal::tools::rest_service {
namespace {

// Empty parts are dropped, so "a,,b" gives a and b. The parts are views into `text`, which must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const size_t at = text.find(separator);
    if (at != 0) parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

std::optional<double> parseNumber(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "10x" and "" give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The quantity the comparing rules look at: the length of texts and lists, the value of numbers.
double measure(const Subject& s) {
  switch (s.kind) {
    case Subject::Kind::kNumber:
      return s.number;
    case Subject::Kind::kText:
    case Subject::Kind::kList:
      return static_cast<double>(s.length);
    default:
      // Flags and other kinds count as 1 or 0, so "eq=1" on a bool demands true.
      return s.present ? 1 : 0;
  }
}

}  // namespace

base::Error Validator::check(const Subject& subject, std::string_view rules,
                             const std::string& path, std::vector<FieldFailure>& failures,
                             bool& dive) const {
  const auto parts = split(rules, ',');
  // Looked up ahead of the loop, so omitempty works wherever it stands in the list.
  if (std::find(parts.begin(), parts.end(), "omitempty") != parts.end() && !subject.present) {
    return {};
  }
  for (std::string_view part : parts) {
    // Only the first '=' separates: "eq=a=b" compares with "a=b".
    const size_t eq = part.find('=');
    const std::string_view tag = part.substr(0, eq);
    const std::string_view param = eq == std::string_view::npos ? "" : part.substr(eq + 1);
    if (tag == "omitempty") continue;
    if (tag == "dive") {
      dive = true;
      break;  // rules after "dive" belong to the elements
    }
    bool ok = true;
    if (tag == "required") {
      ok = subject.present;
    } else if (tag == "oneof") {
      const auto choices = split(param, ' ');
      // Choices are texts, so a number is written out first.
      const std::string value = subject.kind == Subject::Kind::kNumber
                                    ? json::FormatDouble(subject.number)
                                    : subject.text;
      ok = std::find(choices.begin(), choices.end(), value) != choices.end();
    } else if (tag == "len" || tag == "min" || tag == "max" || tag == "eq" || tag == "ne" ||
               tag == "gt" || tag == "gte" || tag == "lt" || tag == "lte") {
      // For texts, eq and ne compare content while len compares length: "abc" passes len=3 but
      // fails eq=3.
      if ((tag == "eq" || tag == "ne") && subject.kind == Subject::Kind::kText) {
        ok = (subject.text == param) == (tag == "eq");
      } else {
        const std::optional<double> limit = parseNumber(param);
        if (!limit)
          return base::Errorf("validator: bad parameter '{}' of rule {} on {}", param, tag, path);
        const double v = measure(subject);
        if (tag == "len" || tag == "eq") ok = v == *limit;
        if (tag == "ne") ok = v != *limit;
        if (tag == "min" || tag == "gte") ok = v >= *limit;
        if (tag == "max" || tag == "lte") ok = v <= *limit;
        if (tag == "gt") ok = v > *limit;
        if (tag == "lt") ok = v < *limit;
      }
    } else if (auto custom = custom_.find(tag); custom != custom_.end()) {
      // Built-in names are matched first, so a rule registered as "max" is not reached.
      ok = custom->second(subject);
    } else {
      // Surfaces only when the rule is reached; an earlier failing rule hides it.
      return base::Errorf("validator: undefined validation function '{}' on field '{}'", tag, path);
    }
    if (!ok) {
      failures.push_back(FieldFailure{path, std::string(tag), std::string(param)});
      // Leaving before "dive" also means the elements of a list that failed are not visited.
      break;  // one failure per member, as the first failing rule
    }
  }
  return {};
}

base::Error Sanitizer::transform(std::string& text, std::string_view transformations) const {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  for (std::string_view name : split(transformations, ',')) {
    // "trim" passes through both this step and the next. For blank text the search finds nothing,
    // and the minimum turns that into erasing everything.
    if (name == "trim" || name == "ltrim")
      text.erase(0, std::min(text.find_first_not_of(kSpace), text.size()));
    if (name == "trim" || name == "rtrim") {
      const size_t last = text.find_last_not_of(kSpace);
      text.erase(last == std::string::npos ? 0 : last + 1);
    }
    if (name == "lower") {
      // The cast matters: passing a negative char to tolower is undefined.
      for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (name == "upper") {
      for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else if (name != "trim" && name != "ltrim" && name != "rtrim") {
      // Transformations listed before the unknown one have already changed the text.
      return base::Errorf("sanitizer: unknown transformation '{}'", name);
    }
  }
  return {};
}

}  // namespace internal::tools::rest_service
