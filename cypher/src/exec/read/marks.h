// What EXPLAIN shows of the row pipeline's fast paths.
//
// mark_row_pipeline marks, on the lines the row pipeline runs, a Filter
// whose fused hop reads a relationship property for a whole batch and a
// bounded Sort that reads its keys before the projection under it. It asks
// the functions the operator tree is built and run with; the lines at and
// below `stop` (the grouping the column pipeline feeds, or null) are left
// alone.
#pragma once

#include "plan/explain.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

void mark_row_pipeline(const logical::LogicalPlan& root, const logical::LogicalPlan* stop,
                       bool read_only, explain::PlanMarks& marks);

}  // namespace quilfen::read
