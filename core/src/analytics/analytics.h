// Graph analytics over the GraphBLAS matrices (matrices/matrices.h).
//
// Results are lists of (node id, value) pairs, one per node the
// computation numbered, in position order (which is ascending node id);
// callers that need another order sort them.
//
// States: each entry point takes the statement's context and computes on
// matrices that show exactly the committed state the statement's read
// transaction sees (with_matrices): those in place when they do, else those
// in place brought to it when it is the newest state (matrices::catch_up),
// else matrices built for that reader alone and kept with its transaction
// for the rest of its statement. So a
// statement that began before another thread's or another process's
// commit gets the answer of its own state, never of a newer one.
//
// Locks: matrices in place are read under the matrices read lock, so no
// rebuild or incremental update changes them underneath a computation;
// bringing them up to date takes the rebuild lock.
//
// Failed library calls are GraphError::GraphBlas "<call> failed:
// GrB_Info=<n>"; nothing partial is returned. Every computation checks
// between its rounds (levels, iterations, sources, blocks of nodes) whether
// the running statement was asked to stop, and then fails with
// GraphError::interrupted().
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "base/try.h"
#include "csr/snapshot.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "lmdb/txn.h"
#include "matrices/matrices.h"

namespace quilfen::analytics {

template <typename T>
using NodeValues = std::vector<std::pair<uint64_t, T>>;

enum class DegreeDirection : uint8_t { In = 0, Out = 1, Both = 2 };

// Distinct neighbours per node (row sums of A, of A' or both added): two
// parallel relationships count once, a self-loop counts 1 for IN and OUT
// and 2 for BOTH. One entry per position of the matrices.
graph::Result<NodeValues<uint64_t>> degree(const graph::StatementContext& ctx,
                                           DegreeDirection direction);
graph::Result<NodeValues<uint64_t>> degree(const matrices::GraphMatrices& m,
                                           DegreeDirection direction);

// The row sums of M (INT32 entries of 1) as n counts.
graph::Result<std::vector<uint64_t>> degree_vector(const matrices::GraphMatrices& m,
                                                   const matrices::SparseMatrix& M);

// Weakly connected components: every node gets the position of the
// smallest node id of its component (minimum-label propagation over A and
// A', at most n rounds). Without matrices holding positions, a walk over
// the stored adjacency numbers the components 0, 1, 2, ... by their
// smallest node id instead.
// While the graph has no matrices, the components are found by a union-find
// over the rows of the snapshot of the caller's state (snapshot_components)
// instead, with the same labels.
graph::Result<NodeValues<uint64_t>> weakly_connected_components(const graph::StatementContext& ctx);

// Weakly connected components of a snapshot: every node gets the smallest
// position of its component (the position of its smallest node id), by a
// union-find over the outgoing rows on up to `threads` threads.
graph::Result<NodeValues<uint64_t>> snapshot_components(const graph::StatementContext& ctx,
                                                        const csr::CsrSnapshot& snapshot,
                                                        uint32_t threads);

// PageRank by power iteration over the PageRank tier: r starts at 1/n,
// every step is r' = (1 - d)/n + d * P r, exactly `iterations` steps, all
// in 32-bit floats. Rank held by nodes without outgoing relationships is
// not redistributed. One score per position of the snapshot.
graph::Result<NodeValues<float>> pagerank(const graph::StatementContext& ctx, uint32_t iterations,
                                          float damping, const matrices::GraphMatrices& m,
                                          const csr::CsrSnapshot& snapshot);
// pagerank on current matrices with the PageRank tier.
graph::Result<NodeValues<float>> pagerank_entry(const graph::StatementContext& ctx,
                                                uint32_t iterations, float damping);

// The sum of 1/d over the nodes each node reaches at distance d along
// outgoing relationships (one breadth-first search per node).
graph::Result<NodeValues<double>> harmonic_centrality(const graph::StatementContext& ctx,
                                                      const matrices::GraphMatrices& m,
                                                      const csr::CsrSnapshot& snapshot);
// harmonic_centrality on current matrices.
graph::Result<NodeValues<double>> harmonic_centrality_entry(const graph::StatementContext& ctx);

// Brandes betweenness over directed shortest paths (parallel relationships
// count once), neither normalised nor halved.
graph::Result<NodeValues<double>> betweenness_centrality(const graph::StatementContext& ctx,
                                                         const matrices::GraphMatrices& m,
                                                         const csr::CsrSnapshot& snapshot);
// betweenness_centrality on current matrices.
graph::Result<NodeValues<double>> betweenness_centrality_entry(const graph::StatementContext& ctx);

// Tarjan's strongly connected components over the snapshot's outgoing
// rows, with an explicit stack (no recursion, so any depth works).
// Components are numbered 0, 1, 2, ... in the order they complete, the
// search roots taken in ascending position order.
graph::Result<NodeValues<uint64_t>> strongly_connected_components(
    const graph::StatementContext& ctx, const csr::CsrSnapshot& snapshot);

// Label propagation over the stored adjacency: every node starts with its
// own id and adopts the most frequent label among its neighbour entries
// (ties to the smallest label), for at most `max_iterations` rounds or
// until nothing changes. Reads the store, one read transaction per node
// and round, all in the statement's read transaction.
graph::Result<NodeValues<uint64_t>> label_propagation_entry(const graph::StatementContext& ctx,
                                                            uint64_t max_iterations);

// Runs `compute` on matrices with what `needs` asks for that show exactly
// the state the statement's read transaction sees (see the top of this
// file); builds use the statement's thread budget, and the kernels the
// team matrices::apply_team sizes as they start.
graph::Result<void> with_matrices(
    const graph::StatementContext& ctx, matrices::Needs needs,
    const std::function<graph::Result<void>(const matrices::GraphMatrices&)>& compute);

// with_matrices for computations that also read the snapshot the matrices
// were built from (paired: not changed incrementally since).
graph::Result<void> with_current_matrices(
    const graph::StatementContext& ctx, bool pagerank_tier, bool weight_tier,
    const std::function<graph::Result<void>(const matrices::GraphMatrices&,
                                            const csr::CsrSnapshot&)>& compute);

// The shape of every entry over current matrices: with_current_matrices
// with the tiers the algorithm needs, returning what
// compute(matrices, snapshot) computes.
template <typename T, typename Compute>
graph::Result<T> on_current_matrices(const graph::StatementContext& ctx, bool pagerank_tier,
                                     bool weight_tier, Compute&& compute) {
  T out{};
  QF_TRY(with_current_matrices(
      ctx, pagerank_tier, weight_tier,
      [&](const matrices::GraphMatrices& m, const csr::CsrSnapshot& s) -> graph::Result<void> {
        QF_ASSIGN_OR_RETURN(out, compute(m, s));
        return {};
      }));
  return out;
}

}  // namespace quilfen::analytics
