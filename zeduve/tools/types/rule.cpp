#include "zeduve/tools/types/rule.h"

namespace zeduve::tools::types {

// Written out rather than defaulted: the members hold RuleFilter itself, and a defaulted
// comparison of such a recursive type crashes clang 14, which builds the fuzzer.
bool RuleFilter::operator==(const RuleFilter& other) const {
  return Name == other.Name && Action == other.Action && Value == other.Value &&
         Logical == other.Logical && GroupUid == other.GroupUid && Child == other.Child;
}

}  // namespace zeduve::tools::types
