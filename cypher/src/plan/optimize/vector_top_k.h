// The vector top-k rewrite: the k nodes of a label nearest to a constant
// query vector, read from the vector index instead of sorting every node.
//
// rewrite_vector_top_k looks along the chain of Project and Limit from the
// root of each region (see ends_region) for
//   Limit {skip, count}
//     Sort [vector_dist(v, q) ascending]        (or vector_dist(q, v))
//       [Project]                               (kept as it is)
//         Filter v.p = c ... (zero or more)     (equalities with constants)
//           LabelScan v[:L]
// where q and every c are constant expressions, and replaces it by
//   Limit {skip, count} [Project] VectorTopK {v, L, q, skip + count, [(p, c)...]}
// The kept Limit applies skip and count to the nearest skip + count nodes.
// With statistics the search's path is planned too, by the estimate the
// search itself makes (graph/vector/exact_search.h), over the filter values
// that are literals.
// Any other shape is left alone.
#pragma once

#include <optional>

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

// With statistics, the VectorTopK also gets its planned path (exact_path).
LogicalPlan rewrite_vector_top_k(LogicalPlan plan, Stats stats = Stats());

// The rewritten plan when `plan` itself has the shape above; none otherwise
// (the plan is then untouched).
std::optional<LogicalPlan> build_vector_top_k(LogicalPlan& plan);

}  // namespace quilfen::optimize
