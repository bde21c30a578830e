// Join ordering (the smaller estimated side builds the hash table) and
// expand-chain reseeding (a long chain restarts from its cheapest end).
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan order_join_inputs(LogicalPlan plan, Stats stats, const LabelBindings& bindings);
LogicalPlan reseed_expand_chains(LogicalPlan plan, PredicateList& predicates, Stats stats,
                                 uint64_t limit_depth);

}  // namespace quilfen::optimize
