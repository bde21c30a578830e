// Small helpers shared by the analytics kernels: wrapper results as
// GraphErrors, vectors of the matrices' size, and the checked products.
#pragma once

#include <string>
#include <utility>

#include "graph/error.h"
#include "graphblas/lib.h"
#include "matrices/matrices.h"

namespace quilfen::analytics {

template <typename T>
graph::Result<T> lift(graphblas::Result<T> r) {
  if (!r) return std::unexpected(matrices::grb_error(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

inline graph::Result<void> grb_check(GrB_Info info, const char* call) {
  if (info == GrB_SUCCESS) return {};
  return std::unexpected(matrices::grb_call_error(call, info));
}

// An empty vector of the matrices' size.
inline graph::Result<matrices::SparseVector> new_vector(const matrices::GraphMatrices& m,
                                                        GrB_Type type) {
  return lift(matrices::SparseVector::create(m.context, type, m.node_count));
}

// w<mask> = accum(w, M (semiring) u) ("GrB_mxv").
inline graph::Result<void> mxv(const matrices::SparseVector& w, GrB_Vector mask, GrB_BinaryOp accum,
                               GrB_Semiring semiring, const matrices::SparseMatrix& M,
                               const matrices::SparseVector& u, GrB_Descriptor desc) {
  return grb_check(GrB_mxv(w.get(), mask, accum, semiring, M.get(), u.get(), desc), "GrB_mxv");
}

}  // namespace quilfen::analytics

namespace quilfen::analytics {

// The breadth-first level step: the positions not stored in `visited`
// reached by one outgoing relationship from a position stored in it
// (w<!visited> = A' min.plus visited, structural complement mask).
graph::Result<matrices::SparseVector> next_level(const matrices::GraphMatrices& m,
                                                 const matrices::SparseVector& visited);
// The union of the visited set and a level found by next_level.
graph::Result<matrices::SparseVector> merge_visited(const matrices::GraphMatrices& m,
                                                    const matrices::SparseVector& visited,
                                                    const matrices::SparseVector& level);
// A visited set holding `value` at each position ("GrB_Vector_setElement").
graph::Result<void> set_element(const matrices::SparseVector& v, uint64_t position, int32_t value);

}  // namespace quilfen::analytics
