#include "graph/algo/triangles.h"

#include <algorithm>
#include <numeric>

#include "base/try.h"
#include "graph/algo/masks.h"
#include "graph/snapshots.h"

namespace quilfen::algo {

namespace {

// Sorts every row of `rows` with two or more entries by (position, id).
void sort_rows(FilteredRows& rows) {
  std::vector<std::pair<uint32_t, uint64_t>> scratch;
  for (size_t p = 0; p + 1 < rows.offsets.size(); ++p) {
    uint64_t lo = rows.offsets[p], hi = rows.offsets[p + 1];
    if (hi - lo < 2) continue;
    bool sorted = true;
    for (uint64_t j = lo + 1; j < hi && sorted; ++j) {
      sorted = rows.targets[j - 1] < rows.targets[j] ||
               (rows.targets[j - 1] == rows.targets[j] && rows.edge_ids[j - 1] <= rows.edge_ids[j]);
    }
    if (sorted) continue;
    scratch.clear();
    for (uint64_t j = lo; j < hi; ++j) scratch.emplace_back(rows.targets[j], rows.edge_ids[j]);
    std::sort(scratch.begin(), scratch.end());
    for (uint64_t j = lo; j < hi; ++j)
      std::tie(rows.targets[j], rows.edge_ids[j]) = scratch[j - lo];
  }
}

// The forward entries carrying `type` (all when absent), rows in snapshot
// order.
FilteredRows select_rows(const csr::CsrSnapshot& s, std::optional<uint32_t> type) {
  const size_t n = s.node_count();
  FilteredRows rows;
  rows.offsets.assign(n + 1, 0);
  for (size_t p = 0; p < n; ++p) {
    uint64_t c = 0;
    for (uint64_t j = s.out_offsets[p]; j < s.out_offsets[p + 1]; ++j)
      c += type_passes(type, s.out_types[j]);
    rows.offsets[p + 1] = rows.offsets[p] + c;
  }
  rows.targets.reserve(rows.offsets[n]);
  rows.edge_ids.reserve(rows.offsets[n]);
  for (size_t p = 0; p < n; ++p)
    for (uint64_t j = s.out_offsets[p]; j < s.out_offsets[p + 1]; ++j) {
      if (!type_passes(type, s.out_types[j])) continue;
      rows.targets.push_back(s.out_targets[j]);
      rows.edge_ids.push_back(s.out_edge_ids[j]);
    }
  return rows;
}

// The matches in which all three relationships are self-loops of one node:
// triples from the three runs with pairwise different ids.
uint64_t self_loop_triples(const uint64_t* r0, uint64_t c0, const uint64_t* r1, uint64_t c1,
                           const uint64_t* r2, uint64_t c2) {
  uint64_t count = 0;
  for (uint64_t i = 0; i < c0; ++i)
    for (uint64_t j = 0; j < c1; ++j) {
      if (r1[j] == r0[i]) continue;
      for (uint64_t k = 0; k < c2; ++k)
        if (r2[k] != r0[i] && r2[k] != r1[j]) ++count;
    }
  return count;
}

}  // namespace

FilteredRows filtered_out_rows(const csr::CsrSnapshot& s, std::optional<uint32_t> type) {
  FilteredRows rows = select_rows(s, type);
  sort_rows(rows);
  return rows;
}

graph::Result<uint64_t> triangle_count(const graph::StatementContext& ctx,
                                       const TrianglePattern& pattern) {
  graph::Graph& graph = ctx.graph();
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, ctx.read_txn());
  QF_ASSIGN_OR_RETURN(auto snapshot, csr::snapshot_for_read(ctx));
  const csr::CsrSnapshot& s = *snapshot;
  const uint64_t n = s.node_count();
  if (n == 0) return uint64_t{0};

  std::array<std::optional<uint32_t>, 3> type;
  for (int i = 0; i < 3; ++i) {
    if (!pattern.types[i]) continue;
    QF_ASSIGN_OR_RETURN(auto id, graph.store->type_id(*txn, *pattern.types[i]));
    if (!id) return uint64_t{0};
    type[i] = *id;
  }

  std::array<std::optional<PositionMask>, 3> mask;
  for (int i = 0; i < 3; ++i) {
    if (!pattern.labels[i]) continue;
    int same = 0;
    while (same < i && pattern.labels[same] != pattern.labels[i]) ++same;
    if (same < i) {
      mask[i] = mask[same];
      continue;
    }
    QF_ASSIGN_OR_RETURN(mask[i], label_mask(n, *graph.store, *txn, s, *pattern.labels[i]));
  }

  // For each x = u: weight[b] = the number of r2 entries b->u admitted, so
  // every r0 = u->a and r1 = a->b adds weight[b] matches. Only when a = b = u
  // (three self-loops of u) could relationships repeat; those matches are
  // enumerated apart.
  // r1 candidates: the snapshot's own rows, or a copy holding only type T1
  // so the hot loop reads targets alone.
  FilteredRows typed_r1;
  if (type[1]) typed_r1 = select_rows(s, type[1]);
  const std::vector<uint64_t>& r1_offsets = type[1] ? typed_r1.offsets : s.out_offsets;
  const std::vector<uint32_t>& r1_targets = type[1] ? typed_r1.targets : s.out_targets;

  const csr::ReverseRows& in = s.in();
  std::vector<uint32_t> weight(n, 0);
  std::vector<uint32_t> marked;
  std::array<std::vector<uint64_t>, 3> loops;
  uint64_t total = 0;
  for (uint32_t u = 0; u < n; ++u) {
    QF_TRY(graph::check_interrupt_at(ctx.interrupt(), u));
    if (!admits(mask[0], u)) continue;
    marked.clear();
    for (uint64_t e = in.offsets[u]; e < in.offsets[u + 1]; ++e) {
      const uint32_t b = in.sources[e];
      if (!type_passes(type[2], in.types[e]) || !admits(mask[2], b)) continue;
      if (weight[b]++ == 0) marked.push_back(b);
    }
    if (marked.empty()) continue;
    for (uint64_t j = s.out_offsets[u]; j < s.out_offsets[u + 1]; ++j) {
      const uint32_t a = s.out_targets[j];
      if (!type_passes(type[0], s.out_types[j]) || !admits(mask[1], a)) continue;
      uint64_t sum = 0;
      for (uint64_t k = r1_offsets[a]; k < r1_offsets[a + 1]; ++k) sum += weight[r1_targets[k]];
      // Matches with a = b = u are counted apart, below.
      if (a == u) {
        for (uint64_t k = r1_offsets[a]; k < r1_offsets[a + 1]; ++k)
          if (r1_targets[k] == u) sum -= weight[u];
      }
      total += sum;
    }
    if (weight[u] != 0 && admits(mask[1], u)) {
      for (auto& l : loops) l.clear();
      for (uint64_t j = s.out_offsets[u]; j < s.out_offsets[u + 1]; ++j) {
        if (s.out_targets[j] != u) continue;
        for (int i = 0; i < 3; ++i)
          if (type_passes(type[i], s.out_types[j])) loops[i].push_back(s.out_edge_ids[j]);
      }
      total += self_loop_triples(loops[0].data(), loops[0].size(), loops[1].data(), loops[1].size(),
                                 loops[2].data(), loops[2].size());
    }
    for (uint32_t b : marked) weight[b] = 0;
  }
  return total;
}

}  // namespace quilfen::algo
