// Settings of one aggregate build and the option functions that change them.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zeduve::cache_connector::builder {

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct BuildOptions {
  // SQL type a column is cast to for the LIKE family of filter actions.
  std::string TextType = "TEXT";
  // SQL type a column is cast to when the filter value is a calendar date.
  std::string DateType = "DATE";
  // SQL template with one "?" that turns a date-time text into a database value; empty
  // disables the date-time handling of IN. It is code-supplied and written unchanged.
  std::string ParseDateExpr;
};
// NOLINTEND(readability-identifier-naming)

// Applied in order after the defaults are set; each may change any member.
using BuildOption = std::function<void(BuildOptions&)>;

inline BuildOption WithTextType(std::string type) {
  return [type = std::move(type)](BuildOptions& o) { o.TextType = type; };
}
inline BuildOption WithDateType(std::string type) {
  return [type = std::move(type)](BuildOptions& o) { o.DateType = type; };
}
inline BuildOption WithParseDateExpr(std::string expr) {
  return [expr = std::move(expr)](BuildOptions& o) { o.ParseDateExpr = expr; };
}

// The defaults with `options` applied in order.
inline BuildOptions MakeBuildOptions(const std::vector<BuildOption>& options) {
  BuildOptions out;
  for (const auto& option : options) {
    if (option) option(out);
  }
  return out;
}

}  // namespace zeduve::cache_connector::builder
