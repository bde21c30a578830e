// What EXPLAIN shows of a plan the column pipeline takes.
//
// mark_column_pipeline reads the compiled plan that accept_plan gave for
// the plan (the one try_execute runs) and marks the lines whose running it
// changes: the root, a last hop counted per source or walked for its
// distinct terminals, an optional hop kept as its unmatched or matched rows
// only, the conditions tested on an unmatched-only hop's rows, and a sort
// that orders by key columns before the projected values are read.
#pragma once

#include "exec/vectorized/plan.h"
#include "plan/explain.h"

namespace quilfen::vectorized {

void mark_column_pipeline(const LogicalPlan& root, const ColumnPipelinePlan& plan,
                          explain::PlanMarks& marks);

}  // namespace quilfen::vectorized
