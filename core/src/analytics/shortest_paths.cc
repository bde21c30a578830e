/*
 * Finds one path between two nodes in two phases: a forward pass that labels positions with their
 * distance from the source, and a walk back from the target that uses those labels to pick each
 * predecessor. Unweighted search labels positions with level numbers from the snapshot's rows;
 * weighted search relaxes a sparse distance vector against the weight matrix. Both walks read
 * incoming relationships from storage in the statement's read transaction and translate node ids
 * to snapshot positions and back. The entry functions settle the trivial case and obtain the
 * snapshot or matrices before either search starts.
 */
#include "analytics/shortest_paths.h"

#include <algorithm>
#include <cmath>

#include "analytics/analytics.h"
#include "base/try.h"
#include "csr/build.h"
#include "graph/node.h"
#include "graph/records.h"
#include "graph/snapshots.h"

namespace quilfen::analytics {

using graph::Result;
using matrices::GraphMatrices;
using matrices::lift;
using matrices::SparseVector;

namespace {

// Marks a position that no level has claimed, which also makes it the visited test of the search.
constexpr uint32_t kUnreached = UINT32_MAX;

// The walk back collects positions target first, so they are read in reverse to give ids from
// source to target.
std::vector<uint64_t> positions_to_ids(const std::vector<uint32_t>& path,
                                       const csr::CsrSnapshot& s) {
  std::vector<uint64_t> ids;
  ids.reserve(path.size());
  for (auto it = path.rbegin(); it != path.rend(); ++it) ids.push_back(s.node_ids[*it]);
  return ids;
}

Result<std::optional<std::vector<uint64_t>>> shortest_path(const graph::StatementContext& ctx,
                                                           uint64_t source, uint64_t target,
                                                           const csr::CsrSnapshot& s) {
  const graph::Graph& g = ctx.graph();
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, ctx.read_txn());
  auto sp = s.positions.find(source), tp = s.positions.find(target);
  if (sp == s.positions.end() || tp == s.positions.end()) return std::nullopt;
  const uint32_t src = sp->second, dst = tp->second;
  // Level by level over the outgoing rows, until the level holding the
  // target is complete.
  std::vector<uint32_t> level(s.node_count(), kUnreached);
  level[src] = 0;
  std::vector<uint32_t> frontier{src}, next;
  bool found = false;
  // This ends without a bound on d: a round either claims a new position or leaves next empty,
  // which means the target cannot be reached.
  for (uint32_t d = 1; !found; ++d) {
    QF_TRY(ctx.check_interrupt());
    next.clear();
    for (uint32_t u : frontier) {
      for (uint64_t j = s.out_offsets[u]; j < s.out_offsets[u + 1]; ++j) {
        const uint32_t x = s.out_targets[j];
        if (level[x] != kUnreached) continue;
        level[x] = d;
        next.push_back(x);
        found |= x == dst;
      }
    }
    if (next.empty()) return std::nullopt;
    std::swap(frontier, next);
  }
  std::vector<uint32_t> path{dst};
  for (uint32_t c = dst; c != src;) {
    // Only the source has level 0, so level[c] is at least 1 here and the subtraction cannot wrap.
    // With A->B->T, T has level 2 and wants a neighbor at 1 (B), then B wants one at 0 (A).
    const uint32_t want = level[c] - 1;
    QF_ASSIGN_OR_RETURN(auto entries,
                        g.store->adjacency(*txn, s.node_ids[c], graph::Direction::Incoming));
    std::optional<uint32_t> step;
    for (const auto& e : entries) {
      auto p = s.positions.find(e.neighbor);
      if (p != s.positions.end() && p->second < level.size() && level[p->second] == want) {
        step = p->second;
        break;
      }
    }
    if (!step) return std::nullopt;
    path.push_back(*step);
    c = *step;
  }
  return positions_to_ids(path, s);
}

// The stored weight of relationship `id` (1 when it is gone).
Result<double> stored_weight(const graph::Graph& g, const lmdb::Txn& txn, uint64_t id) {
  QF_ASSIGN_OR_RETURN(auto rec, node::get_edge_in_txn(*g.store, txn, id));
  if (!rec) return 1.0;
  QF_ASSIGN_OR_RETURN(Value props, graph::decode_props(rec->props));
  return csr::relationship_weight(props);
}

Result<std::optional<WeightedPath>> dijkstra(const graph::StatementContext& ctx, uint64_t source,
                                             uint64_t target, const GraphMatrices& m,
                                             const csr::CsrSnapshot& s) {
  const graph::Graph& g = ctx.graph();
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, ctx.read_txn());
  // The tier is optional and is dereferenced in each round below, so its absence is reported here
  // as an error instead of as a missing path.
  if (!m.weight_tier) {
    return std::unexpected(graph::GraphError::invalid_argument(
        "Dijkstra needs the weight matrix; the matrices were materialized without it"));
  }
  auto sp = s.positions.find(source), tp = s.positions.find(target);
  if (sp == s.positions.end() || tp == s.positions.end()) return std::nullopt;
  const uint32_t src = sp->second, dst = tp->second;
  // Only reached positions are stored in the vector; a position without an entry has no known
  // distance, so no infinity value is needed.
  QF_ASSIGN_OR_RETURN(SparseVector dist, lift(SparseVector::create_f64(m.context, m.node_count)));
  QF_TRY(lift(dist.set_f64(src, 0.0)));
  std::vector<uint64_t> at_old, at_new;
  std::vector<double> val_old, val_new;
  QF_TRY(lift(dist.extract_f64(at_old, val_old)));
  for (uint64_t round = 0; round < m.node_count; ++round) {
    QF_TRY(ctx.check_interrupt());
    // One more relationship for every distance, then the smaller of old and new.
    QF_ASSIGN_OR_RETURN(SparseVector r, lift(graphblas::min_plus_t_f64(*m.weight_tier, dist)));
    // The union keeps entries present on one side only. Without it the source's 0 would be lost
    // whenever nothing reached leads back to it.
    QF_ASSIGN_OR_RETURN(SparseVector next, lift(graphblas::union_min_f64(dist, r)));
    QF_TRY(lift(next.extract_f64(at_new, val_new)));
    // Equal position lists come first: they guarantee that both value lists have the same length
    // and that index i means the same position in each. For S->A 2, A->T 3 and S->T 7, round one
    // gives T 7, round two 5, and round three changes nothing.
    bool converged = at_new == at_old;
    for (size_t i = 0; converged && i < val_new.size(); ++i)
      converged = std::fabs(val_new[i] - val_old[i]) <= 1e-9;
    dist = std::move(next);
    // The swaps happen before the convergence test leaves the loop, so at_old and val_old hold the
    // newest distances afterwards.
    std::swap(at_old, at_new);
    std::swap(val_old, val_new);
    if (converged) break;
  }
  std::vector<std::optional<double>> known(m.node_count);
  for (size_t i = 0; i < at_old.size(); ++i) known[at_old[i]] = val_old[i];
  if (!known[dst]) return std::nullopt;
  WeightedPath out;
  out.total_weight = *known[dst];
  std::vector<uint32_t> path{dst};
  std::vector<bool> on_path(m.node_count, false);
  on_path[dst] = true;
  for (uint32_t c = dst; c != src;) {
    if (!known[c]) return std::nullopt;
    const double dc = *known[c];
    QF_ASSIGN_OR_RETURN(auto entries,
                        g.store->adjacency(*txn, s.node_ids[c], graph::Direction::Incoming));
    std::optional<uint32_t> step;
    for (const auto& e : entries) {
      auto p = s.positions.find(e.neighbor);
      if (p == s.positions.end() || p->second >= known.size() || !known[p->second]) continue;
      // A position already on the path would close a loop of weight <= 0.
      if (on_path[p->second]) continue;
      QF_ASSIGN_OR_RETURN(double w, stored_weight(g, *txn, e.edge_id));
      // In the example above, T has distance 5: A fits because 2 + 3 - 5 is 0, while the direct
      // relationship from S is off by 2 and is passed over. A tolerance is needed because sums of
      // doubles rarely match exactly.
      if (std::fabs(*known[p->second] + w - dc) < 1e-9) {
        step = p->second;
        break;
      }
    }
    if (!step) return std::nullopt;
    path.push_back(*step);
    on_path[*step] = true;
    c = *step;
  }
  out.nodes = positions_to_ids(path, s);
  return out;
}

}  // namespace

Result<std::optional<std::vector<uint64_t>>> shortest_path_entry(const graph::StatementContext& ctx,
                                                                 uint64_t source, uint64_t target) {
  if (source == target) return std::vector<uint64_t>{source};
  // Only the outgoing rows are searched: no matrices are needed.
  QF_ASSIGN_OR_RETURN(auto snapshot, csr::snapshot_for_read(ctx));
  // Runs before the search allocates one level per node.
  QF_TRY(matrices::check_node_count(snapshot->node_count()));
  return shortest_path(ctx, source, target, *snapshot);
}

Result<std::optional<WeightedPath>> dijkstra_entry(const graph::StatementContext& ctx,
                                                   uint64_t source, uint64_t target) {
  if (source == target) return WeightedPath{{source}, 0.0};
  return on_current_matrices<std::optional<WeightedPath>>(
      ctx, false, true, [&](const GraphMatrices& m, const csr::CsrSnapshot& s) {
        return dijkstra(ctx, source, target, m, s);
      });
}

}  // namespace quilfen::analytics
