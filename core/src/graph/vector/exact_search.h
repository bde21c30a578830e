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
//     exact_limit (one read of at most that many keys);
//   - a property value without a label: the same entries under a label
//     every node carries, else under every label (up to 64 labels), a node
//     of several labels counted once; only
//     when every node carries a label, since the property index has no
//     entries for nodes without one: the stored count of labelled nodes
//     equals the node count (or, in a database written before that count
//     was kept, one label holds every node).
// Each bound is an upper bound of the admitted nodes (a dropped condition
// only admits more), and the smallest over the label and every property is
// taken; the nodes of the smallest property lookup are the candidates.
//
// The road is chosen by the estimated cost of each (exact_road): the exact
// ranking measures every admitted node once, at the cost of one row of a
// cursor's walk; the index walk, to meet its expansion's worth of admitted
// nodes at a selectivity s, visits about (k + expansion) / s nodes on each
// of about log2(n) levels of its descent, each visit a distance and, under
// a filter, a test of the node (dearer when it reads the node's
// properties). The exact ranking is taken when
//   admitted <= visit x (k + kExpansion) x (n / admitted) x log2 n,
// visit being the cost of a visit over that of a row, that is up to
// admitted <= exact_limit(n, k, properties). It ranks on the stored 32-bit
// floats whatever the index's quantization, so its answer is the true top
// k (ties by ascending node id); nodes are tested by the same NodeFilter as
// the index traversal, so both paths admit the same nodes.
//
// The exact ranking gathers the candidates' rows from the packed copy of
// the stored embeddings that shows its state (embedding_matrix.h), or,
// without one, reads them with one cursor in key order (stepping over near
// gaps, seeking over far ones); a batch at a time, each batch measured
// several rows at once; only then does it
// test the filter, in distance order, until k nodes pass, so a filter that
// reads the node (a property value an index key does not settle) reads
// little more than k of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/graph.h"
#include "graph/vector/embedding_matrix.h"
#include "graph/vector/embeddings.h"
#include "graph/vector/vector_index.h"
#include "lmdb/txn.h"

namespace quilfen::vector {

struct SampleRows;

// The index's search expansion (the library's default).
inline constexpr double kExpansion = 64;
// The cost of one visit of the index walk over that of one row of the exact
// ranking, and what a test of the node's properties adds to it (see
// exact_search.cc for the measurements behind them). The walk tests its
// filter in memory once a state's searches have made the filter's admitted
// set (admitted_set.h), so a property test adds little over a label's.
inline constexpr double kVisitCost = 1.05;
inline constexpr double kPropertyTestCost = 0.1;

// The largest number of admitted nodes, out of `embeddings` stored, for
// which the exact ranking of the k nearest costs less than the index walk
// of that expansion, whose filter tests properties or not.
uint64_t exact_limit(uint64_t embeddings, uint64_t k, bool properties,
                     double expansion = kExpansion);
// Whether a search for the k nearest of `admitted` nodes out of
// `embeddings` ranks them exactly: the one choice of the road, for every
// caller (the Python method, the procedures, the query planner).
bool exact_road(uint64_t admitted, uint64_t embeddings, uint64_t k, bool properties);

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
  // The filter tests property values.
  bool properties = false;
  // The exact road (exact_road of the estimate).
  bool exact(uint64_t k) const { return exact_road(estimate, embeddings, k, properties); }
};

// The estimate for the filter of `options` (its label and properties; the
// property values as given) and its k, read in txn. A property lookup reads
// at most exact_limit(embeddings, k, true) index entries: past that the index
// road is taken whatever the count.
VectorResult<Admission> estimate_admission(const graph::GraphStore& store, const lmdb::Txn& txn,
                                           const VectorSearchOptions& options);

// The k nearest nodes that the filter admits, by the exact distance of
// `metric` on their stored embeddings in txn; nearest first, ties by node
// id. A stored embedding of another length than the query is a
// DimensionMismatch, as it is for the index.
// `view`, when given, shows txn's state (MatrixCache::view): the rows are
// read from it instead of storage. `gathered`, when given, holds the rows
// of every candidate that has an embedding in txn's state
// (AdmittedSets::candidate_rows): they are measured as they lie, and no
// candidate is listed. `tests`, when given, counts the nodes whose filter
// test read storage.
VectorResult<std::vector<VectorHit>> exact_search(
    const graph::GraphStore& store, const lmdb::Txn& txn, VectorMetric metric,
    std::span<const float> query, const VectorSearchOptions& options, const Admission& admission,
    const MatrixView* view, const SampleRows* gathered = nullptr, uint64_t* tests = nullptr);

}  // namespace quilfen::vector
