// Passes not yet written: each leaves the plan as it is. A pass moves out of
// this file into its own when it is built.
#include "plan/optimize/counting.h"
#include "plan/optimize/cycles.h"
#include "plan/optimize/filters.h"
#include "plan/optimize/index_selection.h"
#include "plan/optimize/join_order.h"
#include "plan/optimize/push_down.h"

namespace quilfen::optimize {

LogicalPlan select_indexes(LogicalPlan plan, Stats) { return plan; }
LogicalPlan hash_join_to_index_seek(LogicalPlan plan, Stats) { return plan; }
LogicalPlan hash_join_to_expand_chain(LogicalPlan plan) { return plan; }
LogicalPlan close_cycles(LogicalPlan plan) { return plan; }
LogicalPlan fuse_expand_intersect(LogicalPlan plan) { return plan; }
LogicalPlan count_from_statistics(LogicalPlan plan, Stats) { return plan; }
LogicalPlan rewrite_triangle_count(LogicalPlan plan) { return plan; }
LogicalPlan rewrite_path_count(LogicalPlan plan) { return plan; }
LogicalPlan rewrite_grouped_degree(LogicalPlan plan) { return plan; }
LogicalPlan top_k_grouped_degree(LogicalPlan plan) { return plan; }
void collect_variable_labels(const LogicalPlan&, LabelBindings&) {}
LogicalPlan prune_empty_hops(LogicalPlan plan, const LabelBindings&, Stats) { return plan; }

}  // namespace quilfen::optimize
