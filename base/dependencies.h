// The refusal of a missing dependency when components are wired together at start-up: a wiring
// defect that no caller can handle, so the process stops at once and says which one is absent.
#pragma once

#include <initializer_list>
#include <string_view>

namespace base {

struct Dependency {
  std::string_view name;  // as the message names it: "rest service"
  bool present;
};

// Writes "<where>: <name> is nil!" to standard error for the first absent dependency and aborts;
// returns when all are present.
void RequireDependencies(std::string_view where, std::initializer_list<Dependency> dependencies);

}  // namespace base
