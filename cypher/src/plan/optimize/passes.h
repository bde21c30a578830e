// The optimizer's shared run state and the signature of every pass.
//
// Each pass takes the plan by value and returns the rewritten plan; it
// rewrites children before parents, never fails, and leaves a shape alone
// where it does not match or a statistic it needs is missing. `stats` is the
// database the statistics are read from, or null.
//
// The passes live in their own files (filters, push_down, join_order,
// index_selection, cycles, counting); optimize.cc runs them in their fixed
// order.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/graph.h"
#include "plan/logical/plan.h"

namespace quilfen::optimize {

using logical::LogicalPlan;
using Stats = const graph::Graph*;

// One loose predicate lifted out of the plan, with the number of Limit
// operators that stood between its Filter and the top of the region.
struct ExtractedPredicate {
  logical::FilterPredicate predicate;
  uint64_t limit_depth = 0;
};
using PredicateList = std::vector<ExtractedPredicate>;

// Variable name -> the labels the plan attaches to it, each once, in the
// order found.
using LabelBindings = std::unordered_map<std::string, std::vector<std::string>>;

}  // namespace quilfen::optimize
