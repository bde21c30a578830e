/*
 * Turns a CSR snapshot of the graph into GraphBLAS sparse matrices and keeps them in step with
 * later changes. build() checks the snapshot, then makes the adjacency matrix, its transpose and
 * the requested tiers in parallel tasks, each passing through import_rows and column_runs.
 * apply_delta() adds nodes at the end and sets or removes adjacency entries, and drops the paired
 * snapshot once the matrices have moved past it. fits() tells whether cached matrices serve a
 * given version and set of needs. The last two functions pass the graph's thread setting on to the
 * library.
 */
#include "matrices/matrices.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "base/try.h"
#include "base/workers.h"
#include "graph/graph.h"
#include "graph/statement.h"

namespace quilfen::matrices {

using graph::GraphError;
using graph::Result;

GraphError grb_error(std::string text) { return GraphError::graph_blas(std::move(text)); }

namespace {

// The matrices are made straight from the snapshot's rows: each row's
// neighbour positions become one CSR row of the library, in ascending
// order with parallel relationships merged, and the library takes the
// arrays over without sorting or copying them.

using graphblas::LibArray;

// Calls visit(column, order, first, count) for each distinct column of the
// row cols[lo, hi), in ascending column order: the run's entries are
// order[first .. first + count) when order is not null (the row was not
// sorted by column), else the entries first .. first + count themselves.
template <typename Visit>
void column_runs(const std::vector<uint32_t>& cols, uint64_t lo, uint64_t hi,
                 std::vector<uint64_t>& scratch, Visit visit) {
  // Row 7, 3, 7 at lo = 10 is unsorted: scratch starts as 10, 11, 12 and is sorted to 11, 10, 12,
  // giving visit(3, order, 0, 1) and visit(7, order, 1, 2). A sorted row 3, 7, 7 gives visit(7,
  // null, 11, 2) for its second run, so `first` then indexes cols itself.
  const uint64_t* order = nullptr;
  if (!std::is_sorted(cols.begin() + lo, cols.begin() + hi)) {
    scratch.resize(hi - lo);
    for (uint64_t j = lo; j < hi; ++j) scratch[j - lo] = j;
    // Sorts entry indexes, not the columns, so that a visitor can still reach data parallel to
    // cols, such as the weights. The stable sort leaves entries of equal column in snapshot order.
    std::stable_sort(scratch.begin(), scratch.end(),
                     [&](uint64_t a, uint64_t b) { return cols[a] < cols[b]; });
    order = scratch.data();
  }
  auto entry = [&](uint64_t k) { return order ? order[k] : lo + k; };
  for (uint64_t k = 0; k < hi - lo;) {
    const uint32_t col = cols[entry(k)];
    uint64_t e = k + 1;
    while (e < hi - lo && cols[entry(e)] == col) ++e;
    visit(col, order, order ? k : lo + k, e - k);
    k = e;
  }
}

// CSR arrays of one direction of the snapshot, with value(column, order,
// first, count) giving each merged entry's value (nothing for iso).
template <typename T, typename Value>
graphblas::Result<SparseMatrix> import_rows(graphblas::ContextRef ctx, GrB_Type type, uint64_t n,
                                            const std::vector<uint64_t>& offsets,
                                            const std::vector<uint32_t>& cols, bool iso,
                                            T iso_value, Value value) {
  // An upper bound, since merging parallel relationships can only shrink the count. With n = 2,
  // offsets 0, 3, 3 and cols 1, 0, 1, three entries are reserved, but aj gets 0, 1 and ap ends as
  // 0, 2, 2.
  const uint64_t m = offsets.empty() ? 0 : offsets[n];
  LibArray<GrB_Index> ap(n + 1), aj(m);
  // An iso matrix stores one value that stands for every entry, so its value array has the size of
  // a single T.
  LibArray<char> ax(iso ? sizeof(T) : m * sizeof(T));
  if (!ap || !aj || !ax) return std::unexpected(std::string("out of memory"));
  T* vals = reinterpret_cast<T*>(ax.data());
  if (iso) vals[0] = iso_value;
  std::vector<uint64_t> scratch;
  uint64_t at = 0;
  ap[0] = 0;
  for (uint64_t r = 0; r < n; ++r) {
    column_runs(cols, offsets[r], offsets[r + 1], scratch,
                [&](uint32_t col, const uint64_t* order, uint64_t first, uint64_t count) {
                  aj[at] = col;
                  if (!iso) vals[at] = value(col, order, first, count);
                  ++at;
                });
    // Taken from `at` rather than from offsets, because the rows have become shorter by the merged
    // entries before this point.
    ap[r + 1] = at;
  }
  return graphblas::from_csr(std::move(ctx), type, n, n, ap, aj, ax, iso);
}

// A (or A' from the reverse rows): 1 where a relationship joins the two.
graphblas::Result<SparseMatrix> adjacency_from_rows(graphblas::ContextRef ctx, uint64_t n,
                                                    const std::vector<uint64_t>& offsets,
                                                    const std::vector<uint32_t>& cols) {
  return import_rows<int32_t>(std::move(ctx), GrB_INT32, n, offsets, cols, true, 1,
                              [](uint32_t, const uint64_t*, uint64_t, uint64_t) { return 1; });
}

// P(t, s) = c / k from the reverse rows: c relationships from s to t, k
// leaving s in all.
graphblas::Result<SparseMatrix> pagerank_from_rows(graphblas::ContextRef ctx,
                                                   const csr::CsrSnapshot& s) {
  // The rows are targets and the columns sources, so the count c of a merged run is the number of
  // parallel relationships from that source.
  return import_rows<float>(std::move(ctx), GrB_FP32, s.node_count(), s.in().offsets,
                            s.in().sources, false, 0.0f,
                            [&](uint32_t source, const uint64_t*, uint64_t, uint64_t c) {
                              // A source found in a reverse row has at least one outgoing
                              // relationship, so k is not zero in a consistent snapshot. With 2 of
                              // its 4 relationships going to t, the entry is 0.5.
                              const uint64_t k = s.out_offsets[source + 1] - s.out_offsets[source];
                              return static_cast<float>(c) / static_cast<float>(k);
                            });
}

// W(s, t) = the smallest weight of the relationships from s to t.
graphblas::Result<SparseMatrix> weights_from_rows(graphblas::ContextRef ctx,
                                                  const csr::CsrSnapshot& s) {
  // Weights are indexed like out_targets, entry by entry, which is why this matrix is made from
  // the outgoing rows. The caller has checked that they are present and equal in number.
  const std::vector<double>& w = *s.weights;
  return import_rows<double>(std::move(ctx), GrB_FP64, s.node_count(), s.out_offsets, s.out_targets,
                             false, 0.0,
                             [&](uint32_t, const uint64_t* order, uint64_t first, uint64_t count) {
                               double least = w[order ? order[first] : first];
                               // std::fmin passes over a NaN when the other operand is a number,
                               // so the result is NaN only if every weight of the run is.
                               for (uint64_t k = 1; k < count; ++k)
                                 least = std::fmin(least, w[order ? order[first + k] : first + k]);
                               return least;
                             });
}

}  // namespace

Result<void> check_node_count(uint64_t n) {
  // Exactly kMaxNodes is accepted here; apply_delta tests with >= because it is about to add one
  // more.
  if (n <= kMaxNodes) return {};
  return std::unexpected(GraphError::invalid_argument("the graph has " + std::to_string(n) +
                                                      " nodes; the analytics handle at most " +
                                                      std::to_string(kMaxNodes)));
}

// Snapshot ids come from base_, ids added since from extra_positions_. apply_delta adds an id only
// when this lookup finds nothing, so the two maps do not overlap.
std::optional<uint32_t> GraphMatrices::position_of(uint64_t id) const {
  if (auto it = base_->positions.find(id); it != base_->positions.end()) return it->second;
  if (auto it = extra_positions_.find(id); it != extra_positions_.end()) return it->second;
  return std::nullopt;
}

Result<std::unique_ptr<GraphMatrices>> build(std::shared_ptr<const csr::CsrSnapshot> snapshot,
                                             bool pagerank_tier, bool weight_tier,
                                             uint32_t threads) {
  QF_TRY(lift(graphblas::initialized()));
  const csr::CsrSnapshot& s = *snapshot;
  const uint64_t n = s.node_count();
  const uint64_t m = s.edge_count();
  QF_TRY(check_node_count(n));
  auto out = std::make_unique<GraphMatrices>();
  out->context = std::make_shared<const graphblas::GrbContext>();
  QF_TRY(lift(graphblas::set_thread_count(static_cast<int>(threads))));

  if (weight_tier) {
    if (!s.weights) {
      return std::unexpected(GraphError::invalid_argument(
          "the weighted matrix tier needs a snapshot built by CsrSnapshot::build_weighted"));
    }
    // weights_from_rows uses entry positions as indexes into the weights, so a shorter array would
    // be read past its end.
    if (s.weights->size() != m) {
      return std::unexpected(
          GraphError::invalid_argument("snapshot carries " + std::to_string(s.weights->size()) +
                                       " weights for " + std::to_string(m) + " adjacency entries"));
    }
  }
  // The tiers are independent arrays, so each is made on its own thread
  // (the library allows calls on different objects from several threads).
  std::vector<std::function<graphblas::Result<SparseMatrix>()>> tasks{
      [&] { return adjacency_from_rows(out->context, n, s.out_offsets, s.out_targets); },
      [&] { return adjacency_from_rows(out->context, n, s.in().offsets, s.in().sources); }};
  // The order of the pushes fixes each result's index in `made`: 0 and 1 are the adjacency
  // matrices, then the PageRank tier if wanted, then the weights.
  if (pagerank_tier) tasks.push_back([&] { return pagerank_from_rows(out->context, s); });
  if (weight_tier) tasks.push_back([&] { return weights_from_rows(out->context, s); });
  // One slot per task, so the workers write to separate elements and need no lock.
  std::vector<std::optional<graphblas::Result<SparseMatrix>>> made(tasks.size());
  base::ChunkQueue queue(tasks.size());
  base::run_workers(std::min<uint32_t>(threads, static_cast<uint32_t>(tasks.size())),
                    [&](uint32_t) {
                      for (size_t t; queue.take(t);) {
                        try {
                          made[t] = tasks[t]();
                        } catch (const std::bad_alloc&) {
                          // A failed allocation, for instance when scratch grows, becomes this
                          // task's error and is reported like the library's own.
                          made[t] = std::unexpected(std::string("out of memory"));
                        }
                      }
                    });
  // Looked at in task order, so when several tasks fail the caller gets the error of the lowest
  // index.
  for (auto& m : made)
    if (!*m) return std::unexpected(grb_error(std::move(*m).error()));
  out->adjacency = std::move(**made[0]);
  out->adjacency_t = std::move(**made[1]);
  // Counts on past the tiers that were made: with weights but no PageRank, the weights are at
  // index 2.
  size_t next = 2;
  if (pagerank_tier) out->pagerank_tier.emplace(std::move(**made[next++]));
  if (weight_tier) out->weight_tier.emplace(std::move(**made[next++]));

  out->node_count = n;
  out->pagerank_flag = pagerank_tier;
  out->weight_flag = weight_tier;
  out->version = s.version;
  // base_ goes on serving position lookups for the life of the matrices, while paired_ is given up
  // as soon as apply_delta changes something. The copy has to come before the move.
  out->base_ = snapshot;
  out->paired_ = std::move(snapshot);
  return out;
}

// New nodes come first, so that the edges below can find their positions and the matrices are
// large enough to take them. Edge changes go to the adjacency matrix and its transpose; the
// PageRank and weight tiers are only resized.
Result<void> apply_delta(GraphMatrices& m, std::span<const uint64_t> changed_nodes,
                         std::span<const csr::EdgePair> added,
                         std::span<const csr::EdgePair> removed) {
  bool changed = false;
  for (uint64_t id : changed_nodes) {
    if (m.position_of(id)) continue;
    if (m.id_count() >= kMaxNodes) {
      return std::unexpected(
          GraphError::invalid_argument("the graph has more than " + std::to_string(kMaxNodes) +
                                       " nodes; the analytics handle at most that many"));
    }
    // The next free position is the current id count: with 5 ids the new node gets position 5. A
    // repeated id in changed_nodes is skipped by the lookup above.
    m.extra_positions_.emplace(id, static_cast<uint32_t>(m.id_count()));
    m.extra_ids_.push_back(id);
    changed = true;
  }
  if (changed) m.paired_.reset();
  const uint64_t len = m.id_count();
  if (len > m.node_count) {
    QF_TRY(lift(m.adjacency.resize(len, len)));
    QF_TRY(lift(m.adjacency_t.resize(len, len)));
    if (m.pagerank_tier) QF_TRY(lift(m.pagerank_tier->resize(len, len)));
    if (m.weight_tier) QF_TRY(lift(m.weight_tier->resize(len, len)));
    m.node_count = len;
  }
  if (!m.has_positions()) return {};
  for (const auto& [src, dst] : added) {
    auto s = m.position_of(src), t = m.position_of(dst);
    // An edge with an endpoint that has no position is passed over, and does not by itself unpair
    // the snapshot.
    if (!s || !t) continue;
    m.paired_.reset();
    // Setting an entry that already exists leaves it at 1, so a parallel relationship changes
    // nothing.
    QF_TRY(lift(m.adjacency.set_i32(*s, *t, 1)));
    QF_TRY(lift(m.adjacency_t.set_i32(*t, *s, 1)));
  }
  for (const auto& [src, dst] : removed) {
    auto s = m.position_of(src), t = m.position_of(dst);
    if (!s || !t) continue;
    m.paired_.reset();
    // The matrix keeps no count of parallel relationships: a pair listed here loses its entry
    // outright. Removals run last, so a pair in both lists ends up absent.
    QF_TRY(lift(m.adjacency.remove(*s, *t)));
    QF_TRY(lift(m.adjacency_t.remove(*t, *s)));
  }
  // GraphBLAS may leave single-entry updates pending; waiting finishes them here rather than in a
  // later reader's call.
  QF_TRY(lift(m.adjacency.wait()));
  QF_TRY(lift(m.adjacency_t.wait()));
  return {};
}

// Version 0 never matches, even against matrices that carry 0 themselves. Extra tiers do no harm:
// matrices with weights also serve a caller that does not need them.
bool fits(const GraphMatrices* m, uint64_t version, Needs needs) {
  return m && m->version == version && version != 0 && (!needs.pagerank || m->pagerank_flag) &&
         (!needs.weight || m->weight_flag) && (!needs.paired || m->paired());
}

Result<void> set_thread_setting(graph::Graph& g, int32_t setting) {
  // Stored before the check for matrices, so the setting is kept even when the library is not
  // called; apply_team reads it from here later.
  g.thread_count->store(static_cast<uint32_t>(setting));
  {
    // The shared lock covers just the look at the pointer and is released before the library call.
    std::shared_lock<std::shared_mutex> read(g.matrices->lock);
    if (!g.matrices->matrices) return {};
  }
  return lift(graphblas::set_thread_count(
      static_cast<int>(base::spinning_team(static_cast<uint32_t>(setting)))));
}

Result<void> apply_team(const graph::Graph& g) {
  // A graph without a thread_count is treated as setting 0.
  const uint32_t setting = g.thread_count ? g.thread_count->load() : 0;
  return lift(graphblas::set_thread_count(static_cast<int>(base::spinning_team(setting))));
}

}  // namespace quilfen::matrices
