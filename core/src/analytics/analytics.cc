/*
 * Computes graph analytics for a statement: degrees, connected components, PageRank, centralities
 * and label propagation, each returned as pairs of node id and value. The matrix path goes through
 * with_matrices, which finds or builds matrices matching the state that the statement's read
 * transaction sees; other algorithms walk the CSR snapshot or the stored adjacency. Matrix and
 * snapshot kernels work on positions from 0 to n-1 and turn them into node ids only when they fill
 * the result. Failures and interrupts travel back through Result in place of a partial answer.
 */
#include "analytics/analytics.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "analytics/levels.h"
#include "base/try.h"
#include "base/workers.h"
#include "graph/algo/neighbours.h"
#include "graph/node_scan.h"
#include "graph/snapshots.h"

namespace quilfen::analytics {

using graph::GraphError;
using graph::Result;
using matrices::GraphMatrices;
using matrices::lift;
using matrices::SparseVector;

// Runs kernels at most once, on matrices that fit the state the statement reads. It tries, in this
// order: the graph's shared matrices, those kept with this transaction, the shared ones after
// catching up if the statement reads the newest commit, and finally a private build. A kernel's
// own error is returned as it is; it does not lead to the next attempt.
Result<void> with_matrices(const graph::StatementContext& ctx, matrices::Needs needs,
                           const std::function<Result<void>(const GraphMatrices&)>& kernels) {
  graph::Graph& g = ctx.graph();
  // The team is sized when the kernels start, to the processors free then.
  auto compute = [&](const GraphMatrices& m) -> Result<void> {
    QF_TRY(matrices::apply_team(g));
    return kernels(m);
  };
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read_txn, ctx.read_txn());
  const lmdb::ReadTxn& txn = *read_txn;
  const uint64_t v = txn.id();
  graph::MatricesSlot& slot = *g.matrices;
  auto in_place = [&]() -> std::optional<Result<void>> {
    // Held until compute returns, so kernels must not take slot.lock exclusively themselves.
    std::shared_lock<std::shared_mutex> read(slot.lock);
    // Our own reference: the matrices stay whole while compute runs.
    std::shared_ptr<GraphMatrices> m = slot.matrices;
    if (!matrices::fits(m.get(), v, needs)) return std::nullopt;
    return compute(*m);
  };
  if (auto done = in_place()) return *done;
  // Built for this statement by an earlier call.
  auto kept = std::static_pointer_cast<const GraphMatrices>(txn.attached(&slot));
  if (matrices::fits(kept.get(), v, needs)) return compute(*kept);
  // The shared matrices are brought forward here only for a reader of the newest commit. A reader
  // at 7 while the store is at 9 goes on to a build of its own and leaves the slot alone.
  if (v == g.store->last_committed()) {
    QF_TRY(matrices::catch_up(ctx, needs));
    // May still find no fit when another commit moved the slot on after the catch-up.
    if (auto done = in_place()) return *done;
  }
  // An older state than the newest (or one overtaken meanwhile): matrices
  // of its own, kept with the statement's transaction for its other calls.
  if (kept) {
    // The new build is attached under the same key as the kept one, so it takes over its tiers
    // too. If an earlier call needed PageRank and this one weights, one build then serves both;
    // otherwise alternating calls would rebuild each time.
    needs.pagerank |= kept->pagerank_flag;
    needs.weight |= kept->weight_flag;
  }
  QF_ASSIGN_OR_RETURN(auto own, matrices::build_for_read(ctx, needs));
  txn.attach(&slot, own);
  return compute(*own);
}

Result<void> with_current_matrices(
    const graph::StatementContext& ctx, bool pagerank_tier, bool weight_tier,
    const std::function<Result<void>(const GraphMatrices&, const csr::CsrSnapshot&)>& compute) {
  // The third need asks for the paired snapshot, which the callback dereferences without a check.
  return with_matrices(ctx, matrices::Needs{pagerank_tier, weight_tier, true},
                       [&](const GraphMatrices& m) { return compute(m, *m.paired()); });
}

// Multiplies M by a vector of ones, which leaves the sum of row i's stored values at position i: a
// row holding 1 and 1 gives 2.
Result<std::vector<uint64_t>> degree_vector(const GraphMatrices& m,
                                            const matrices::SparseMatrix& M) {
  const uint64_t n = m.node_count;
  std::vector<uint64_t> idx(n);
  for (uint64_t i = 0; i < n; ++i) idx[i] = i;
  std::vector<int32_t> ones(n, 1);
  QF_ASSIGN_OR_RETURN(SparseVector u, lift(SparseVector::from_tuples(m.context, n, idx, ones)));
  QF_ASSIGN_OR_RETURN(SparseVector w, lift(graphblas::plus_times_i32(M, u)));
  std::vector<uint64_t> at;
  std::vector<int32_t> vals;
  QF_TRY(lift(w.extract_i32(at, vals)));
  // Rows without entries are absent from the product, so the counts start at zero.
  std::vector<uint64_t> counts(n, 0);
  for (size_t i = 0; i < at.size(); ++i) counts[at[i]] = static_cast<uint64_t>(vals[i]);
  return counts;
}

Result<NodeValues<uint64_t>> degree(const graph::StatementContext& ctx, DegreeDirection direction) {
  NodeValues<uint64_t> out;
  QF_TRY(with_matrices(ctx, matrices::Needs{}, [&](const GraphMatrices& m) -> Result<void> {
    QF_ASSIGN_OR_RETURN(out, degree(m, direction));
    return {};
  }));
  return out;
}

// Out-degrees come from the adjacency, in-degrees from its transpose; both are added for the
// remaining direction, where a diagonal entry counts twice.
Result<NodeValues<uint64_t>> degree(const GraphMatrices& matrices, DegreeDirection direction) {
  const GraphMatrices* m = &matrices;
  std::vector<uint64_t> counts;
  if (direction != DegreeDirection::In) {
    QF_ASSIGN_OR_RETURN(counts, degree_vector(*m, m->adjacency));
  }
  if (direction != DegreeDirection::Out) {
    QF_ASSIGN_OR_RETURN(std::vector<uint64_t> in, degree_vector(*m, m->adjacency_t));
    if (counts.empty()) {
      counts = std::move(in);
    } else {
      for (size_t i = 0; i < counts.size(); ++i) counts[i] += in[i];
    }
  }
  NodeValues<uint64_t> out;
  const uint64_t ids = std::min<uint64_t>(m->id_count(), counts.size());
  out.reserve(ids);
  for (uint64_t i = 0; i < ids; ++i) out.emplace_back(m->id_at(i), counts[i]);
  return out;
}

namespace {

// Minimum-label propagation: L(i) starts as i + 1; each round takes the
// smallest label among the positions i points to and those pointing to i.
Result<NodeValues<uint64_t>> label_components(const graph::StatementContext& ctx,
                                              const GraphMatrices& m) {
  const uint64_t n = m.node_count;
  std::vector<uint64_t> idx(n);
  std::vector<int32_t> labels(n);
  for (uint64_t i = 0; i < n; ++i) {
    idx[i] = i;
    labels[i] = static_cast<int32_t>(i + 1);
  }
  QF_ASSIGN_OR_RETURN(SparseVector L, lift(SparseVector::from_tuples(m.context, n, idx, labels)));
  std::vector<uint64_t> at;
  std::vector<int32_t> next;
  // A label moves one hop a round, so n rounds are enough for any path. For a chain 0-1-2 the
  // labels go 1,2,3 then 1,1,2 then 1,1,1, and a third round sees no change and stops.
  for (uint64_t round = 0; round < n; ++round) {
    QF_TRY(ctx.check_interrupt());
    // d = L min (A min.second L) min (A' min.second L)
    QF_ASSIGN_OR_RETURN(SparseVector d, lift(SparseVector::from_tuples(m.context, n, idx, labels)));
    QF_TRY(lift(graphblas::min_second_into_i32(d, m.adjacency, L)));
    QF_TRY(lift(graphblas::min_second_into_i32(d, m.adjacency_t, L)));
    QF_TRY(lift(d.extract_i32(at, next)));
    bool same = at.size() == n;
    for (size_t i = 0; same && i < at.size(); ++i) same = at[i] == i && next[i] == labels[i];
    L = std::move(d);
    if (same) break;
    // A full vector comes back in index order.
    for (size_t i = 0; i < at.size(); ++i) labels[at[i]] = next[i];
  }
  NodeValues<uint64_t> out;
  const uint64_t ids = std::min<uint64_t>(m.id_count(), n);
  out.reserve(ids);
  for (uint64_t i = 0; i < ids; ++i)
    out.emplace_back(m.id_at(i), static_cast<uint64_t>(labels[i] - 1));
  return out;
}

// Depth-first walk over the stored adjacency in both directions.
Result<NodeValues<uint64_t>> walk_components(const graph::StatementContext& ctx,
                                             const lmdb::ReadTxn& txn) {
  const graph::GraphStore& store = *ctx.graph().store;
  QF_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, graph::scan_node_ids_in(store, txn));
  // Doubles as the visited set: emplace succeeds only at a node's first sighting, so a node is
  // pushed once.
  std::unordered_map<uint64_t, uint64_t> component;
  component.reserve(ids.size());
  uint64_t c = 0;
  std::vector<uint64_t> stack;
  for (uint64_t start : ids) {
    if (component.contains(start)) continue;
    QF_TRY(ctx.check_interrupt());
    component.emplace(start, c);
    stack.push_back(start);
    while (!stack.empty()) {
      uint64_t v = stack.back();
      stack.pop_back();
      // Following both directions is what makes the components weak: a relationship joins its ends
      // whichever way it points.
      for (graph::Direction d : {graph::Direction::Outgoing, graph::Direction::Incoming}) {
        QF_ASSIGN_OR_RETURN(auto entries, store.adjacency(txn, v, d));
        for (const auto& e : entries) {
          if (component.emplace(e.neighbor, c).second) stack.push_back(e.neighbor);
        }
      }
    }
    ++c;
  }
  NodeValues<uint64_t> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.emplace_back(id, component[id]);
  return out;
}

}  // namespace

namespace {

// Union-find over positions where a set's root is its smallest position:
// a root is only ever hooked under a smaller one, so parent[x] <= x holds
// throughout. Safe to call from several threads at once (roots are hooked
// by compare-and-swap; path halving only ever moves a link closer to its
// root).
class MinRootForest {
 public:
  explicit MinRootForest(uint32_t n) : parent_(n) {
    for (uint32_t i = 0; i < n; ++i) parent_[i] = i;
  }

  // Halves the path as it climbs: with parents 5 to 4 to 2, where 2 is a root, find(5) relinks 5
  // to 2 and returns 2. Relaxed order suffices because the links are plain indices and publish no
  // other data.
  uint32_t find(uint32_t x) {
    for (;;) {
      uint32_t p = link(x).load(std::memory_order_relaxed);
      if (p == x) return x;
      const uint32_t gp = link(p).load(std::memory_order_relaxed);
      // A failed exchange means x was relinked meanwhile: gp is still one
      // of its ancestors.
      if (gp != p) link(x).compare_exchange_weak(p, gp, std::memory_order_relaxed);
      x = gp;
    }
  }

  // Hooks the larger root under the smaller: uniting 7 and 3 sets parent[7] to 3. That direction
  // rules out cycles between threads and makes the final root independent of the order of unions.
  // A lost exchange repeats both finds from the positions reached so far.
  void unite(uint32_t a, uint32_t b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return;
      if (a < b) std::swap(a, b);
      uint32_t expected = a;
      // a is the larger root: it goes under b unless someone hooked it first.
      if (link(a).compare_exchange_strong(expected, b, std::memory_order_acq_rel)) return;
    }
  }

  // The root of every position; single-threaded, after all unions.
  std::vector<uint32_t> roots() {
    std::vector<uint32_t> out(parent_.size());
    // parent[x] < x for every non-root, so its root is already known.
    for (size_t x = 0; x < parent_.size(); ++x) out[x] = parent_[x] == x ? x : out[parent_[x]];
    return out;
  }

 private:
  // While threads share the forest, parent_ is reached only through these atomic views; the
  // constructor and roots() use it directly, so neither may overlap with unite.
  std::atomic_ref<uint32_t> link(uint32_t x) { return std::atomic_ref<uint32_t>(parent_[x]); }
  std::vector<uint32_t> parent_;
};

}  // namespace

// Finds weak components by uniting the two ends of each outgoing entry; one direction is enough,
// as a union ignores it. A component's value is its smallest position, whatever the thread count
// or timing.
Result<NodeValues<uint64_t>> snapshot_components(const graph::StatementContext& ctx,
                                                 const csr::CsrSnapshot& s, uint32_t threads) {
  // Has to come first: positions are narrowed to 32 bits below.
  QF_TRY(matrices::check_node_count(s.node_count()));
  const uint64_t n = s.node_count();
  MinRootForest forest(static_cast<uint32_t>(n));
  // Ranges of source positions holding about equal numbers of entries.
  const size_t count = threads <= 1 ? 1 : size_t{threads} * 8;
  // Chunk c covers positions bounds[c] up to, but not including, bounds[c + 1]. The list starts at
  // 0, ends at n and does not decrease.
  std::vector<uint64_t> bounds{0};
  for (size_t c = 1; c < count; ++c) {
    // Dividing first keeps the product from overflowing, and the last chunk takes the remainder:
    // 100 entries in 8 chunks give shares 12, 24, ..., 84, leaving 16. upper_bound picks the first
    // position whose row starts past the share, so a row is not split, and a very long one can
    // leave empty chunks behind it.
    const uint64_t share = s.edge_count() / count * c;
    const uint64_t p = std::upper_bound(s.out_offsets.begin(), s.out_offsets.end() - 1, share) -
                       s.out_offsets.begin();
    bounds.push_back(std::max(bounds.back(), std::min<uint64_t>(p, n)));
  }
  bounds.push_back(n);
  base::ChunkQueue queue(bounds.size() - 1);
  std::atomic<bool> stop{false};
  base::run_workers(static_cast<uint32_t>(std::min<size_t>(threads, count)), [&](uint32_t) {
    for (size_t c; !stop.load(std::memory_order_relaxed) && queue.take(c);) {
      // Every worker asks the statement's interrupt (the calling thread also
      // polls the caller), so a stop ends all of them at their next chunk.
      if (ctx.interrupted()) {
        stop.store(true);
        return;
      }
      for (uint64_t p = bounds[c]; p < bounds[c + 1]; ++p)
        for (uint64_t j = s.out_offsets[p]; j < s.out_offsets[p + 1]; ++j)
          forest.unite(static_cast<uint32_t>(p), s.out_targets[j]);
    }
  });
  // The forest may be only partly united after a stop, so it is thrown away.
  if (stop.load()) return std::unexpected(GraphError::interrupted());
  const std::vector<uint32_t> roots = forest.roots();
  NodeValues<uint64_t> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(s.node_ids[i], roots[i]);
  return out;
}

Result<NodeValues<uint64_t>> weakly_connected_components(const graph::StatementContext& ctx) {
  graph::Graph& g = ctx.graph();
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, ctx.read_txn());
  bool have_matrices;
  {
    // Released before with_matrices locks it again: one thread must not lock a shared_mutex that
    // it already holds.
    std::shared_lock<std::shared_mutex> read(g.matrices->lock);
    have_matrices = g.matrices->matrices != nullptr;
  }
  // Without matrices the components come straight from the snapshot of the
  // statement's state: the same labels as matrices freshly built from it
  // would give, at a fraction of the cost of building them.
  if (!have_matrices) {
    QF_ASSIGN_OR_RETURN(auto snapshot, csr::snapshot_for_read(ctx));
    // One thread unites a few million entries in milliseconds, and helpers
    // mostly contend for the same roots: they pay off on large graphs only.
    constexpr uint64_t kEntriesPerThread = uint64_t{1} << 24;
    // 50 million entries allow 1 + 2 = 3 threads, fewer than 16777216 only one; the statement's
    // own thread count caps the result.
    const uint64_t threads =
        std::min<uint64_t>(ctx.threads(), 1 + snapshot->edge_count() / kEntriesPerThread);
    return snapshot_components(ctx, *snapshot, static_cast<uint32_t>(threads));
  }
  // Stays empty when the matrices have no positions, and the stored adjacency is walked instead.
  std::optional<NodeValues<uint64_t>> out;
  QF_TRY(with_matrices(ctx, matrices::Needs{}, [&](const GraphMatrices& m) -> Result<void> {
    if (m.node_count == 0) return {};
    QF_ASSIGN_OR_RETURN(out, label_components(ctx, m));
    return {};
  }));
  if (out) return std::move(*out);
  return walk_components(ctx, *txn);
}

}  // namespace quilfen::analytics

namespace quilfen::analytics {

// Power iteration for a fixed number of steps, with no convergence test: each step sets r to t +
// damping * (matrix * r). Zero iterations return 1/n for each node.
Result<NodeValues<float>> pagerank(const graph::StatementContext& ctx, uint32_t iterations,
                                   float damping, const GraphMatrices& m,
                                   const csr::CsrSnapshot& snapshot) {
  if (!m.pagerank_tier) {
    return std::unexpected(GraphError::invalid_argument(
        "PageRank needs the PageRank matrix; the matrices were materialized without it"));
  }
  const uint64_t n = m.node_count;
  NodeValues<float> out;
  if (n == 0) return out;
  const float nf = static_cast<float>(n);
  std::vector<float> r(n, 1.0f / nf);
  // The share that each position gets regardless of links: with damping 0.85 and 4 nodes, 0.15 / 4
  // = 0.0375.
  const float t = (1.0f - damping) / nf;
  std::vector<uint64_t> idx(n);
  for (uint64_t i = 0; i < n; ++i) idx[i] = i;
  std::vector<uint64_t> at;
  std::vector<float> x;
  for (uint32_t step = 0; step < iterations; ++step) {
    QF_TRY(ctx.check_interrupt());
    QF_ASSIGN_OR_RETURN(SparseVector u, lift(SparseVector::from_tuples_f32(m.context, n, idx, r)));
    QF_ASSIGN_OR_RETURN(SparseVector w, lift(graphblas::plus_times_f32(*m.pagerank_tier, u)));
    QF_TRY(lift(w.extract_f32(at, x)));
    // The product omits positions that receive nothing; the fill leaves them at t instead of their
    // previous rank.
    std::fill(r.begin(), r.end(), t);
    for (size_t i = 0; i < at.size(); ++i) r[at[i]] = t + damping * x[i];
  }
  const uint64_t ids = std::min<uint64_t>(n, snapshot.node_ids.size());
  out.reserve(ids);
  for (uint64_t i = 0; i < ids; ++i) out.emplace_back(snapshot.node_ids[i], r[i]);
  return out;
}

Result<NodeValues<float>> pagerank_entry(const graph::StatementContext& ctx, uint32_t iterations,
                                         float damping) {
  return on_current_matrices<NodeValues<float>>(
      ctx, true, false, [&](const GraphMatrices& m, const csr::CsrSnapshot& s) {
        return pagerank(ctx, iterations, damping, m, s);
      });
}

namespace {

// One breadth-first search from `source`, calling level(d, positions) for
// each level d = 1, 2, ... in ascending position order.
template <typename OnLevel>
Result<void> levels_from(const graph::StatementContext& ctx, const GraphMatrices& m,
                         uint64_t source, OnLevel on_level) {
  QF_ASSIGN_OR_RETURN(SparseVector v, lift(SparseVector::create_i32(m.context, m.node_count)));
  QF_TRY(lift(v.set_i32(source, 0)));
  for (uint64_t d = 1; d <= m.node_count; ++d) {
    QF_TRY(ctx.check_interrupt());
    QF_ASSIGN_OR_RETURN(SparseVector w, next_level(m, v));
    QF_ASSIGN_OR_RETURN(uint64_t k, lift(w.nvals()));
    if (k == 0) break;
    QF_ASSIGN_OR_RETURN(std::vector<uint64_t> level, lift(w.extract_tuples()));
    on_level(d, level);
    // Merged before the next round, so that positions already reached are not taken for a new
    // level.
    QF_ASSIGN_OR_RETURN(v, merge_visited(v, w));
  }
  return {};
}

}  // namespace

// Runs one full search per node, adding 1/d for each node reached at distance d: two at distance 1
// and one at distance 2 give 2.5. The source and unreachable nodes add nothing, and the sum is not
// normalised.
Result<NodeValues<double>> harmonic_centrality(const graph::StatementContext& ctx,
                                               const GraphMatrices& m,
                                               const csr::CsrSnapshot& snapshot) {
  const uint64_t n = m.node_count;
  NodeValues<double> out;
  if (n == 0) return out;
  std::vector<double> score(n, 0.0);
  for (uint64_t s = 0; s < n; ++s) {
    double sum = 0.0;
    QF_TRY(levels_from(ctx, m, s, [&](uint64_t d, const std::vector<uint64_t>& level) {
      for (size_t i = 0; i < level.size(); ++i) sum += 1.0 / static_cast<double>(d);
    }));
    score[s] = sum;
  }
  const uint64_t ids = std::min<uint64_t>(n, snapshot.node_ids.size());
  for (uint64_t i = 0; i < ids; ++i) out.emplace_back(snapshot.node_ids[i], score[i]);
  return out;
}

Result<NodeValues<double>> harmonic_centrality_entry(const graph::StatementContext& ctx) {
  return on_current_matrices<NodeValues<double>>(
      ctx, false, false, [&](const GraphMatrices& m, const csr::CsrSnapshot& s) {
        return harmonic_centrality(ctx, m, s);
      });
}

Result<NodeValues<double>> betweenness_centrality_entry(const graph::StatementContext& ctx) {
  return on_current_matrices<NodeValues<double>>(
      ctx, false, false, [&](const GraphMatrices& m, const csr::CsrSnapshot& s) {
        return betweenness_centrality(ctx, m, s);
      });
}

// Accumulates betweenness source by source. The forward sweep counts shortest paths in sigma and
// records predecessors; the backward sweep hands each node's dependency to them. Take 0 linked to
// 1 and 2, and both of those to 3: sigma[3] is 2, so from source 0 nodes 1 and 2 each get (0 + 1)
// * 1/2 = 0.5. Scores cover ordered pairs and are not normalised.
Result<NodeValues<double>> betweenness_centrality(const graph::StatementContext& ctx,
                                                  const GraphMatrices& m,
                                                  const csr::CsrSnapshot& snapshot) {
  const uint64_t n = std::min<uint64_t>(m.node_count, snapshot.node_ids.size());
  NodeValues<double> out;
  if (n == 0) return out;
  std::vector<double> cb(n, 0.0), delta(n);
  std::vector<uint64_t> sigma(n);
  std::vector<std::vector<uint32_t>> pred(n);
  // level_of[x] = the level x was reached at in this search, plus one;
  // seen_from[x] = the last predecessor u credited to x (parallel
  // relationships count once).
  std::vector<uint64_t> level_of(n), seen_from(n);
  std::vector<std::vector<uint32_t>> levels;
  for (uint64_t s = 0; s < n; ++s) {
    std::fill(sigma.begin(), sigma.end(), 0);
    std::fill(delta.begin(), delta.end(), 0.0);
    std::fill(level_of.begin(), level_of.end(), 0);
    // Not 0, which is a real position and would be passed over as a predecessor.
    std::fill(seen_from.begin(), seen_from.end(), UINT64_MAX);
    for (auto& p : pred) p.clear();
    levels.assign(1, {static_cast<uint32_t>(s)});
    sigma[s] = 1;
    level_of[s] = 1;
    Result<void> swept =
        levels_from(ctx, m, s, [&](uint64_t d, const std::vector<uint64_t>& level) {
          std::vector<uint32_t> here;
          here.reserve(level.size());
          for (uint64_t x : level) {
            if (x < n) {
              // The whole level is marked before any path is counted, as the loop below recognises
              // its targets by this mark.
              level_of[x] = d + 1;
              here.push_back(static_cast<uint32_t>(x));
            }
          }
          // Each u of the previous level credits the distinct targets it has
          // in this level, in the previous level's order.
          for (uint32_t u : levels.back()) {
            for (uint64_t j = snapshot.out_offsets[u]; j < snapshot.out_offsets[u + 1]; ++j) {
              uint32_t x = snapshot.out_targets[j];
              if (level_of[x] != d + 1 || seen_from[x] == u) continue;
              seen_from[x] = u;
              sigma[x] += sigma[u];
              pred[x].push_back(u);
            }
          }
          levels.push_back(std::move(here));
        });
    QF_TRY(swept);
    // Farthest level first, so delta[x] is complete before it is passed on.
    for (size_t l = levels.size(); l-- > 0;) {
      for (uint32_t x : levels[l]) {
        if (x == s) continue;
        const double dx = delta[x];
        if (!pred[x].empty() && sigma[x] != 0) {
          for (uint32_t u : pred[x])
            delta[u] +=
                (dx + 1.0) * (static_cast<double>(sigma[u]) / static_cast<double>(sigma[x]));
        }
        cb[x] += dx;
      }
    }
  }
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(snapshot.node_ids[i], cb[i]);
  return out;
}

// Tarjan's algorithm with an explicit path in place of recursion, so long chains do not use up the
// call stack. Components are numbered as they finish, targets before sources: with a single entry
// from 0 to 1, node 1 gets component 0 and node 0 gets component 1.
Result<NodeValues<uint64_t>> strongly_connected_components(const graph::StatementContext& ctx,
                                                           const csr::CsrSnapshot& snapshot) {
  QF_TRY(matrices::check_node_count(snapshot.node_count()));
  const uint64_t n = snapshot.node_ids.size();
  NodeValues<uint64_t> out;
  if (n == 0) return out;
  constexpr uint64_t kUnset = UINT64_MAX;
  std::vector<uint64_t> index(n, kUnset), lowlink(n), component(n);
  std::vector<bool> on_stack(n, false);
  std::vector<uint32_t> stack;
  // The depth-first path: a position and the next entry of its row.
  std::vector<std::pair<uint32_t, uint64_t>> path;
  uint64_t visit = 0, components = 0;
  auto enter = [&](uint32_t v) {
    index[v] = lowlink[v] = visit++;
    stack.push_back(v);
    on_stack[v] = true;
    path.emplace_back(v, snapshot.out_offsets[v]);
  };
  uint64_t steps = 0;
  for (uint64_t root = 0; root < n; ++root) {
    if (index[root] != kUnset) continue;
    enter(static_cast<uint32_t>(root));
    while (!path.empty()) {
      QF_TRY(graph::check_interrupt_at(ctx.interrupt(), steps++, 65536));
      // These are references into path. enter(w) may reallocate it, so next advances beforehand
      // and neither name is used afterwards in that pass.
      auto& [v, next] = path.back();
      if (next < snapshot.out_offsets[v + 1]) {
        uint32_t w = snapshot.out_targets[next++];
        if (index[w] == kUnset) {
          enter(w);  // continues with w; v's lowlink is updated when w returns
        } else if (on_stack[w]) {
          // Only nodes still on the stack can share v's component; one already popped belongs to a
          // finished component.
          lowlink[v] = std::min(lowlink[v], index[w]);
        }
        continue;
      }
      // Copied because v refers to the element that pop_back removes.
      const uint32_t done = v;
      path.pop_back();
      // Nothing below done reached an earlier node still on the stack, so done and all above it
      // there form one component.
      if (lowlink[done] == index[done]) {
        const uint64_t c = components++;
        uint32_t w;
        do {
          w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component[w] = c;
        } while (w != done);
      }
      if (!path.empty()) {
        uint32_t parent = path.back().first;
        lowlink[parent] = std::min(lowlink[parent], lowlink[done]);
      }
    }
  }
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) out.emplace_back(snapshot.node_ids[i], component[i]);
  return out;
}

namespace {

// Each round gives a node the most frequent label among its neighbours, with ties going to the
// smallest, so the hash map's order does not matter. Updates are synchronous: a lone linked pair
// labelled 1 and 2 swaps labels each round, so it is max_iterations that ends the loop there.
Result<NodeValues<uint64_t>> label_propagation(const graph::StatementContext& ctx,
                                               const lmdb::ReadTxn& txn, uint64_t max_iterations) {
  const graph::GraphStore& store = *ctx.graph().store;
  QF_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, graph::scan_node_ids_in(store, txn));
  std::vector<uint64_t> labels = ids;  // by index into ids (ascending)
  auto index_of = [&](uint64_t id) -> std::optional<size_t> {
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it == ids.end() || *it != id) return std::nullopt;
    return static_cast<size_t>(it - ids.begin());
  };
  std::unordered_map<uint64_t, uint64_t> counts;
  for (uint64_t round = 0; round < max_iterations; ++round) {
    // Counts read labels while changes go to next, so a node's turn within the round has no effect
    // on the result.
    std::vector<uint64_t> next = labels;
    bool changed = false;
    for (size_t v = 0; v < ids.size(); ++v) {
      QF_TRY(graph::check_interrupt_at(ctx.interrupt(), v));
      QF_ASSIGN_OR_RETURN(std::vector<algo::AdjacentEntry> entries,
                          algo::adjacent_entries(store, txn, ids[v]));
      if (entries.empty()) continue;
      counts.clear();
      for (const algo::AdjacentEntry& e : entries) {
        // A neighbour created after the scan has no label yet: skipped.
        if (auto i = index_of(e.neighbour)) ++counts[labels[*i]];
      }
      // Starting at count 0 means that the node's own label has no vote: it stays only if no
      // neighbour was counted, or if it wins among the neighbours.
      uint64_t best = labels[v], best_count = 0;
      for (const auto& [label, count] : counts) {
        if (count > best_count || (count == best_count && label < best)) {
          best = label;
          best_count = count;
        }
      }
      if (best != labels[v]) {
        next[v] = best;
        changed = true;
      }
    }
    labels = std::move(next);
    if (!changed) break;
  }
  NodeValues<uint64_t> out;
  out.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], labels[i]);
  return out;
}

}  // namespace

Result<NodeValues<uint64_t>> label_propagation_entry(const graph::StatementContext& ctx,
                                                     uint64_t max_iterations) {
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, ctx.read_txn());
  return label_propagation(ctx, *txn, max_iterations);
}

}  // namespace quilfen::analytics
