// GraphMatrices: the GraphBLAS matrices of a graph, built from a CsrSnapshot.
//
//   A  (adjacency)     INT32 n x n, A(s, t) = 1 when a relationship leads
//                      from position s to position t (parallel ones collapse)
//   A' (adjacency_t)   its transpose
//   P  (pagerank_tier) optional FP32, P(t, s) = c / k for a source s with k
//                      outgoing relationships, c of them to t
//   W  (weight_tier)   optional FP64, W(s, t) = the smallest weight of the
//                      relationships from s to t (weighted snapshot)
//
// The matrices number nodes like the snapshot they were built from (its
// node ids and positions are shared, not copied). The incremental update
// (apply_delta) appends nodes created since then after the old positions
// and sets or removes adjacency entries in place; from that moment the
// matrices no longer describe their snapshot, and `paired()` turns false.
// Computations that read both (positions, rows) run only on a paired set:
// the pairing is by identity with the snapshot object, never by node count.
//
// The matrices live in the Graph's MatricesSlot under its read-write lock:
// read under the read lock, changed in place only by apply_delta under the
// write lock and the snapshot state's rebuild lock, replaced as a whole by
// full rebuilds (csr::rebuild_all and the background rebuild). Lock order:
// rebuild lock, matrices lock, change-log mutex.
//
// Failed library calls become GraphError::GraphBlas with the wrapper's text
// ("<call> failed: GrB_Info=<n>").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "csr/snapshot.h"
#include "csr/state.h"
#include "graph/error.h"
#include "graphblas/lib.h"

namespace quilfen::graph {
struct Graph;
}

namespace quilfen::matrices {

using graphblas::SparseMatrix;
using graphblas::SparseVector;

// The largest node count the analytics handle: positions and labels are
// signed 32-bit numbers inside the kernels.
inline constexpr uint64_t kMaxNodes = 2147483647;
// GraphError::InvalidArgument for a node count above kMaxNodes.
graph::Result<void> check_node_count(uint64_t n);

class GraphMatrices {
 public:
  graphblas::ContextRef context;
  SparseMatrix adjacency;
  SparseMatrix adjacency_t;
  std::optional<SparseMatrix> pagerank_tier;
  std::optional<SparseMatrix> weight_tier;
  uint64_t node_count = 0;
  bool pagerank_flag = false;
  bool weight_flag = false;

  // The snapshot the matrices were built from, while no incremental update
  // changed them; nullptr afterwards.
  const std::shared_ptr<const csr::CsrSnapshot>& paired() const { return paired_; }

  // Ids by position: the base snapshot's, then the nodes appended since.
  uint64_t id_count() const { return base_->node_ids.size() + extra_ids_.size(); }
  uint64_t id_at(uint64_t pos) const {
    size_t n = base_->node_ids.size();
    return pos < n ? base_->node_ids[pos] : extra_ids_[pos - n];
  }
  std::optional<uint32_t> position_of(uint64_t id) const;
  bool has_positions() const { return id_count() != 0; }

  // Builds from a snapshot; see build() below.
  friend graph::Result<std::unique_ptr<GraphMatrices>> build(
      std::shared_ptr<const csr::CsrSnapshot> snapshot, bool pagerank_tier, bool weight_tier,
      uint32_t thread_setting);
  friend graph::Result<void> apply_delta(GraphMatrices& m, std::span<const uint64_t> changed_nodes,
                                         std::span<const csr::EdgePair> added,
                                         std::span<const csr::EdgePair> removed);

 private:
  std::shared_ptr<const csr::CsrSnapshot> base_;
  std::shared_ptr<const csr::CsrSnapshot> paired_;
  std::vector<uint64_t> extra_ids_;
  std::unordered_map<uint64_t, uint32_t> extra_positions_;
};

// The wrapper's error text as GraphError::GraphBlas.
graph::GraphError grb_error(std::string text);
// Shorthand for a failed library call.
graph::GraphError grb_call_error(std::string_view call, GrB_Info info);

// The GraphBLAS thread count for a setting: a setting above 0 (read as a
// signed 32-bit number) gives min(setting, 64); otherwise the first of
// QUILFEN_NUM_THREADS and OMP_NUM_THREADS that parses (surrounding white
// space removed, an optional '+', digits only) to a number above 0 gives
// min(number, 64); otherwise the processors online (1 when unknown), at
// most 64. The environment is read anew on every call.
uint32_t thread_count(uint32_t setting);
// The same rule with the environment given by a lookup (tests).
uint32_t thread_count(uint32_t setting, const char* (*getenv_fn)(const char*));

// New matrices from `snapshot` (which must carry weights when the weight
// tier is wanted). Sets the library's thread count from the setting.
// Fails on a snapshot of more than kMaxNodes nodes.
graph::Result<std::unique_ptr<GraphMatrices>> build(
    std::shared_ptr<const csr::CsrSnapshot> snapshot, bool pagerank_tier, bool weight_tier,
    uint32_t thread_setting);

// Brings the adjacency matrices up to date with the change log, building
// them (csr::rebuild_all) when absent or when the log is marked full. The
// PageRank and weight tiers are not updated here.
graph::Result<void> apply_pending(graph::Graph& g);

// Applies one taken change log to the matrices (caller holds the matrices
// write lock and the rebuild lock): new nodes get positions after the old
// ones (the matrices grow), added pairs set A and A', pairs to remove are
// removed from both.
graph::Result<void> apply_delta(GraphMatrices& m, std::span<const uint64_t> changed_nodes,
                                std::span<const csr::EdgePair> added,
                                std::span<const csr::EdgePair> removed);

// Applies a new thread-count setting at once when this graph has matrices
// (set_thread_count); otherwise it takes effect at the next build.
graph::Result<void> set_thread_setting(graph::Graph& g, int32_t setting);

}  // namespace quilfen::matrices
