// Counting rewrites: whole query shapes answered from counters or by the
// triangle, path and grouped-degree counting operators; empty-hop pruning.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan count_from_statistics(LogicalPlan plan, Stats stats);
LogicalPlan rewrite_triangle_count(LogicalPlan plan);
LogicalPlan rewrite_path_count(LogicalPlan plan);
LogicalPlan rewrite_grouped_degree(LogicalPlan plan);
LogicalPlan top_k_grouped_degree(LogicalPlan plan);
// Variable name -> labels, for pruning.
void collect_variable_labels(const LogicalPlan& plan, LabelBindings& out);
LogicalPlan prune_empty_hops(LogicalPlan plan, const LabelBindings& labels, Stats stats);

}  // namespace quilfen::optimize
