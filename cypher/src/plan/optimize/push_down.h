// Predicate push-down: places each loose predicate of an optimizer run as a
// Filter directly above the lowest operator whose rows bind every variable
// it mentions.
//
// A predicate never crosses a Limit in either direction (its limit_depth
// says on which side it was written), never enters an optional side, a
// procedure call or a write part, and never goes below a barrier
// projection. Nor does it go below an operator that binds one of its names
// anew (a projection alias, a grouping key or aggregate, an UNWIND
// variable) even when a variable of that name exists below: there it would
// read the old binding. What push-down cannot place stays in the list, in
// order; the driver puts it on top of the plan.
//
// Filters are extracted before push-down runs; meeting one is a broken
// invariant and raises InternalError (optimize.h).
#pragma once

#include "binding/variables.h"
#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan push_down_filters(LogicalPlan plan, PredicateList& predicates);

// The variables a predicate depends on: both sides of a comparison, the
// variable of a label test, the variables of any other expression.
binding::VariableSet predicate_variables(const logical::FilterPredicate& predicate);

}  // namespace quilfen::optimize
