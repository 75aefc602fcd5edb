// One failed validation rule of one request member, as error responses list them under "errors".
#pragma once

#include <string>

#include "zeduve/tools/types/json.h"

namespace zeduve::tools::server_errors {

// NOLINTBEGIN(readability-identifier-naming): the names the platform knows them by
struct ValidationErrorField {
  std::string Namespace;  // the member's path; the key of the field map, not written
  std::string Key;        // the rule that failed, e.g. "required"
  std::string Condition;  // the rule's parameter; "" when it has none
};
// NOLINTEND(readability-identifier-naming)

constexpr auto JsonRecord(const ValidationErrorField*) {
  return types::json::Describe("ValidationErrorField",
                               types::json::Field("key", &ValidationErrorField::Key),
                               types::json::Field("condition", &ValidationErrorField::Condition));
}

}  // namespace zeduve::tools::server_errors
