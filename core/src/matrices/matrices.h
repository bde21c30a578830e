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
// full rebuilds (csr::rebuild_all and the background rebuild, in
// graph/snapshots.h). Lock order: rebuild lock, matrices lock, change-log
// mutex.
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
  // The LMDB transaction id of the committed state the matrices show: their
  // snapshot's when built, moved on by catch_up as it applies the change
  // log (or finds that nothing changed); 0 once an update failed halfway.
  uint64_t version = 0;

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
      uint32_t threads);
  friend graph::Result<void> apply_delta(GraphMatrices& m, std::span<const uint64_t> changed_nodes,
                                         std::span<const csr::EdgePair> added,
                                         std::span<const csr::EdgePair> removed);

 private:
  std::shared_ptr<const csr::CsrSnapshot> base_;
  std::shared_ptr<const csr::CsrSnapshot> paired_;
  std::vector<uint64_t> extra_ids_;
  std::unordered_map<uint64_t, uint32_t> extra_positions_;
};

// The wrapper's error text as GraphError::GraphBlas: the one conversion of
// the library's failures (lift below).
graph::GraphError grb_error(std::string text);

// A wrapper result as a GraphError result (GraphError::GraphBlas).
template <typename T>
graph::Result<T> lift(graphblas::Result<T> r) {
  if (!r) return std::unexpected(grb_error(std::move(r).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// New matrices from `snapshot` (which must carry weights when the weight
// tier is wanted), made on up to `threads` threads: the caller's thread
// budget (StatementContext::threads, graph::thread_budget), already the
// worker-thread count of the graph's setting, which also becomes the
// library's thread count.
// Fails on a snapshot of more than kMaxNodes nodes.
graph::Result<std::unique_ptr<GraphMatrices>> build(
    std::shared_ptr<const csr::CsrSnapshot> snapshot, bool pagerank_tier, bool weight_tier,
    uint32_t threads);

// What a computation needs of the matrices: the PageRank and weight tiers,
// and whether it also reads the rows of the snapshot they were built from
// (paired, so not changed incrementally since).
struct Needs {
  bool pagerank = false;
  bool weight = false;
  bool paired = false;
};

// Whether m has what `needs` asks for and shows exactly state `version`.
bool fits(const GraphMatrices* m, uint64_t version, Needs needs);

// Applies one taken change log to the matrices (caller holds the matrices
// write lock and the rebuild lock): new nodes get positions after the old
// ones (the matrices grow), added pairs set A and A', pairs to remove are
// removed from both.
graph::Result<void> apply_delta(GraphMatrices& m, std::span<const uint64_t> changed_nodes,
                                std::span<const csr::EdgePair> added,
                                std::span<const csr::EdgePair> removed);

// Stores the graph's worker-thread setting (set_thread_count) and applies
// its count to the library at once when this graph has matrices; otherwise
// the library takes it at the next build.
graph::Result<void> set_thread_setting(graph::Graph& g, int32_t setting);

// Sizes the library's team for the kernels about to run for `g`: the
// count its setting or the environment names, else the processors idle
// now (base::spinning_team). Called before every computation over the
// matrices, so a team is never larger than what the machine has free.
graph::Result<void> apply_team(const graph::Graph& g);

}  // namespace quilfen::matrices
