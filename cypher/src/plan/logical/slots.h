// Slot assignment: every name a plan binds gets a slot in one SlotLayout.
//
// Before an optimized plan runs row by row, assign_slots walks it depth
// first (an operator's input before the operator, a join's left side before
// its right, below a barrier projection too) and registers the names each
// operator binds (LogicalPlan::bound_names; an optional expansion's branch
// and origin after its input); slot numbers follow the order
// of first registration and a name met again keeps its slot. Names a plan
// does not foresee (the pipelines' internal path names) go to a row's
// overlay at run time.
#pragma once

#include "binding/slot_layout.h"
#include "plan/logical/plan.h"

namespace quilfen::logical {

void assign_slots(binding::SlotLayout& layout, const LogicalPlan& plan);

}  // namespace quilfen::logical
