// Predicate push-down: places each loose predicate as low as its variables
// allow; what it cannot place stays in the list.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan push_down_filters(LogicalPlan plan, PredicateList& predicates);

}  // namespace quilfen::optimize
