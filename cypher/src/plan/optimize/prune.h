// Empty-hop pruning over any source of label-pair answers.
//
// prune_empty_hops_with wraps in Limit 0 every typed single hop (either
// direction, or undirected when both directions are empty) between
// variables whose recorded labels include a pair the answers prove has no
// relationship of that type; an undecided answer never prunes. Barrier
// projections are left alone with their subtrees.
#pragma once

#include <functional>
#include <string>

#include "plan/optimize/estimate.h"
#include "plan/optimize/passes.h"

namespace quilfen::optimize {

// (source label, type, target label) -> whether such a relationship exists.
using PairExists =
    std::function<PairAnswer(const std::string&, const std::string&, const std::string&)>;

LogicalPlan prune_empty_hops_with(LogicalPlan plan, const LabelBindings& labels,
                                  const PairExists& exists);

}  // namespace quilfen::optimize
