// Passes not yet written: each leaves the plan as it is. A pass moves out of
// this file into its own when it is built.
#include "plan/optimize/counting.h"
#include "plan/optimize/cycles.h"
#include "plan/optimize/filters.h"
#include "plan/optimize/index_selection.h"
#include "plan/optimize/join_order.h"
#include "plan/optimize/push_down.h"

namespace quilfen::optimize {

LogicalPlan prune_empty_hops(LogicalPlan plan, const LabelBindings&, Stats) { return plan; }

}  // namespace quilfen::optimize
