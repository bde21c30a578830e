// The check of a filtered index walk's answer: the walk follows the graph's
// links among the nodes its filter admits, and a region of the graph that
// few links enter (a cluster the build wired poorly) can stay out of it, so
// that its k hits hold none of that region's nearer nodes.
//
// After a walk, a deterministic sample of the admitted nodes (the admitted
// set's even-stride sample, AdmittedSet::kSample of them) is ranked exactly, from
// the packed copy of the embeddings (embedding_matrix.h), with the exact
// road's distance kernel. A sampled node outside the hits that lies nearer
// than the k-th hit is a node the walk missed: the search then walks again
// with a wider expansion, or ranks the admitted nodes exactly when the cost
// function says that is cheaper, and merges. A sampled node nearer than the
// k-th hit belongs in the answer, so the check fires only on a real miss;
// it does not see every miss (a missed region may hold no sampled node).
//
// It runs only where it is cheap: in a read transaction whose state has
// both the filter's admitted set and a packed copy; elsewhere the walk's
// answer stands as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "graph/vector/admitted_set.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/vector_index.h"

namespace quilfen::vector {

// The second walk's expansion over the first's.
inline constexpr double kWiderExpansion = 4;

// Whether a sampled node (`sample`, rows of the query's length) that is
// not among `hits` (nearest first, at least k > 0 of them) lies nearer to
// `query` than the k-th hit.
bool walk_missed(const SampleRows& sample, VectorMetric metric, std::span<const float> query,
                 const std::vector<VectorHit>& hits, uint64_t k);

}  // namespace quilfen::vector
