/*
 * Expresses one breadth-first step as a masked matrix-vector product and the growth of the visited
 * set as a vector union, so a caller can alternate the two level by level.
 */
#include "analytics/levels.h"

namespace quilfen::analytics {

graph::Result<matrices::SparseVector> next_level(const matrices::GraphMatrices& m,
                                                 const matrices::SparseVector& visited) {
  return matrices::lift(graphblas::min_plus_t_outside_i32(m.adjacency, visited));
}

graph::Result<matrices::SparseVector> merge_visited(const matrices::SparseVector& visited,
                                                    const matrices::SparseVector& level) {
  return matrices::lift(graphblas::union_plus_i32(visited, level));
}

}  // namespace quilfen::analytics
