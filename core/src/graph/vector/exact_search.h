// The exact path of a vector search: when its filter admits few nodes, the
// admitted nodes' stored embeddings are read in the search's transaction and
// ranked exactly, instead of searching the HNSW graph, whose traversal visits
// most of the index before it meets k admitted nodes.
//
// The estimate of how many nodes a filter admits comes from what the store
// already counts, so it costs no walk of the candidates:
//   - no filter: the number of stored embeddings;
//   - a label: its node count;
//   - a label and a property value with an index encoding: the number of
//     entries of the property index under that value's key, counted up to
//     the threshold (one read of at most that many keys);
//   - a property value without a label: the same entries under every
//     label (up to 64 labels), a node of several labels counted once; only
//     when every node carries a label, since the property index has no
//     entries for nodes without one: the stored count of labelled nodes
//     equals the node count (or, in a database written before that count
//     was kept, one label holds every node).
// Each bound is an upper bound of the admitted nodes (a dropped condition
// only admits more), and the smallest over the label and every property is
// taken; the nodes of the smallest property lookup are the candidates.
//
// The exact path is taken when the estimate is at most
//   max(kExactFloor, min(kExactShare x embeddings, kExactCap)),
// or at most twice the k asked for
// (see exact_search.cc for the figures behind these numbers). It ranks on
// the stored 32-bit floats whatever the index's quantization, so its answer
// is the true top k (ties by ascending node id); nodes are tested by the
// same NodeFilter as the index traversal, so both paths admit the same
// nodes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/graph.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/vector_index.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

inline constexpr uint64_t kExactFloor = 256;
inline constexpr double kExactShare = 0.05;
inline constexpr uint64_t kExactCap = 4096;

// The largest estimate for which the exact path is taken, over `embeddings`
// stored vectors.
uint64_t exact_threshold(uint64_t embeddings);

struct Admission {
  // Stored embeddings in the transaction's state.
  uint64_t embeddings = 0;
  // At most this many nodes with an embedding pass the filter.
  uint64_t estimate = 0;
  // The candidates, when a property index lookup gave the estimate.
  std::optional<std::vector<uint64_t>> candidates;
  // Every candidate passes the filter: they answer its one property, whose
  // value (a string or a boolean) only equal values share the index key of,
  // under its label if it has one. Only their embeddings are read.
  bool candidates_pass = false;
  // The exact path: few admitted nodes, or a k of at least half of them
  // (an index search for that many visits about as many nodes, and the
  // exact path cannot miss one).
  bool exact(uint64_t k) const {
    return estimate <= exact_threshold(embeddings) || estimate / 2 <= k;
  }
};

// The estimate for the filter of `options` (its label and properties; the
// property values as given), read in txn.
VectorResult<Admission> estimate_admission(const graph::GraphStore& store, const lmdb::Txn& txn,
                                           const VectorSearchOptions& options);

// The k nearest nodes that the filter admits, by the exact distance of
// `metric` on their stored embeddings in txn; nearest first, ties by node
// id. A stored embedding of another length than the query is a
// DimensionMismatch, as it is for the index.
VectorResult<std::vector<VectorHit>> exact_search(const graph::GraphStore& store,
                                                  const lmdb::Txn& txn, VectorMetric metric,
                                                  std::span<const float> query,
                                                  const VectorSearchOptions& options,
                                                  const Admission& admission);

}  // namespace quilfen::vector
