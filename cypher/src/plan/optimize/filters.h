// Filter extraction: lifts the Filters of the region the optimizer can see
// into a list of loose predicates, splits them into conjuncts and drops the
// trivially true ones; and the label bindings read by join ordering.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

void collect_label_bindings(const LogicalPlan& plan, LabelBindings& out);
// The plan without the region's Filters; their predicates are appended to
// `out` in extraction order. Barrier and write-part subtrees are optimized
// by nested runs on the way.
LogicalPlan extract_filters(LogicalPlan plan, Stats stats, bool read_only, bool row_pipeline_only,
                            PredicateList& out);
void split_conjuncts(const ExtractedPredicate& predicate, PredicateList& out);
bool is_not_trivially_true(const ExtractedPredicate& predicate);

}  // namespace quilfen::optimize
