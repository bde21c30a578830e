// Slot assignment: every name a plan binds gets a slot in one SlotLayout.
//
// Before an optimized plan runs row by row, assign_slots walks it depth
// first (an operator's input before the operator, a join's left side before
// its right) and registers the names each operator binds; slot numbers
// follow the order of first registration and a name met again keeps its
// slot. Names a plan does not foresee go to a row's overlay at run time.
#pragma once

#include "binding/slot_layout.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::logical {

void assign_slots(binding::SlotLayout& layout, const LogicalPlan& plan);

// The names of one CREATE or MERGE pattern: the named elements in pattern
// order, then "_path_" + the last node when the pattern has a path variable
// and that node is named (the path variable itself is not registered).
void assign_path_slots(binding::SlotLayout& layout, const parser::Pattern& pattern);

}  // namespace quilfen::logical
