#include "zeduve/tools/types/rule.h"

namespace zeduve::tools::types {

// Defined out of line: the member list holds RuleFilter itself, which is complete only here.
bool RuleFilter::operator==(const RuleFilter&) const = default;

}  // namespace zeduve::tools::types
