// The breadth-first level step the analytics share: from a visited set of
// positions (an INT32 vector of the matrices' size), the next level along
// outgoing relationships, and the visited set grown by it.
#pragma once

#include "graph/error.h"
#include "matrices/matrices.h"

namespace quilfen::analytics {

// The positions not stored in `visited` reached by one outgoing
// relationship from a position stored in it (w<!visited> = A' min.plus
// visited, structural complement mask).
graph::Result<matrices::SparseVector> next_level(const matrices::GraphMatrices& m,
                                                 const matrices::SparseVector& visited);
// The union of the visited set and a level found by next_level.
graph::Result<matrices::SparseVector> merge_visited(const matrices::SparseVector& visited,
                                                    const matrices::SparseVector& level);

}  // namespace quilfen::analytics
