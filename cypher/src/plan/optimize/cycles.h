// Join-to-expand rewrite, cycle closing and the ExpandIntersect fusion.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan hash_join_to_expand_chain(LogicalPlan plan);
LogicalPlan close_cycles(LogicalPlan plan);
LogicalPlan fuse_expand_intersect(LogicalPlan plan);

}  // namespace quilfen::optimize
