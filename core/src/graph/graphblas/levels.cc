/*
 * Holds the steps of a breadth-first search over sparse vectors: set_element can seed the visited
 * set, next_level finds the positions reached from it, and merge_visited unites the two for the
 * next round.
 */
#include "graph/graphblas/grb.h"

namespace quilfen::analytics {

graph::Result<matrices::SparseVector> next_level(const matrices::GraphMatrices& m,
                                                 const matrices::SparseVector& visited) {
  auto w = new_vector(m, GrB_INT32);
  if (!w) return w;
  auto r = mxv(*w, visited.get(), GrB_NULL, GrB_MIN_PLUS_SEMIRING_INT32, m.adjacency, visited,
               GrB_DESC_SCT0);
  if (!r) return std::unexpected(std::move(r).error());
  return w;
}

graph::Result<matrices::SparseVector> merge_visited(const matrices::GraphMatrices& m,
                                                    const matrices::SparseVector& visited,
                                                    const matrices::SparseVector& level) {
  auto out = new_vector(m, GrB_INT32);
  if (!out) return out;
  // The plus applies only where both inputs store a value. A level from next_level stores none at
  // a visited position, so every value is carried over unchanged.
  auto r =
      grb_check(GrB_Vector_eWiseAdd_Monoid(out->get(), GrB_NULL, GrB_NULL, GrB_PLUS_MONOID_INT32,
                                           visited.get(), level.get(), GrB_NULL),
                "GrB_Vector_eWiseAdd_Monoid");
  if (!r) return std::unexpected(std::move(r).error());
  return out;
}

graph::Result<void> set_element(const matrices::SparseVector& v, uint64_t position, int32_t value) {
  return grb_check(GrB_Vector_setElement_INT32(v.get(), value, position), "GrB_Vector_setElement");
}

}  // namespace quilfen::analytics
