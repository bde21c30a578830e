#include "plan/optimize/optimize.h"

namespace quilfen::optimize {

// No pass is registered yet: the plan runs as the planner built it.
logical::LogicalPlan optimize(logical::LogicalPlan plan, const graph::Graph* stats, bool read_only,
                              bool row_pipeline_only) {
  return plan;
}

}  // namespace quilfen::optimize
