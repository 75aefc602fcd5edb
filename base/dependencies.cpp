/*
 * Checks entries in list order and stops the process at the first absent one, so later ones go
 * unreported.
 */
#include "base/dependencies.h"

#include <cstdlib>
#include <iostream>

namespace base {

void RequireDependencies(std::string_view where, std::initializer_list<Dependency> dependencies) {
  for (const Dependency& dependency : dependencies) {
    if (dependency.present) continue;
    std::cerr << where << ": " << dependency.name << " is nil!" << std::endl;
    std::abort();
  }
}

}  // namespace base
