#include "graph/algo/triangles.h"

#include <algorithm>
#include <numeric>

#include "base/try.h"
#include "csr/state.h"
#include "graph/algo/masks.h"

namespace quilfen::algo {

namespace {

bool type_passes(std::optional<uint32_t> type, uint32_t actual) { return !type || *type == actual; }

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
    for (uint64_t j = lo; j < hi; ++j) std::tie(rows.targets[j], rows.edge_ids[j]) = scratch[j - lo];
  }
}

// Reverse rows of the entries carrying `type`: (source, relationship id) per
// target, sorted by source then id.
FilteredRows filtered_in_rows(const csr::CsrSnapshot& s, std::optional<uint32_t> type) {
  const size_t n = s.node_count();
  FilteredRows rows;
  rows.offsets.assign(n + 1, 0);
  for (size_t j = 0; j < s.out_targets.size(); ++j)
    if (type_passes(type, s.out_types[j])) ++rows.offsets[s.out_targets[j] + 1];
  for (size_t p = 0; p < n; ++p) rows.offsets[p + 1] += rows.offsets[p];
  rows.targets.resize(rows.offsets[n]);
  rows.edge_ids.resize(rows.offsets[n]);
  std::vector<uint64_t> cursor(rows.offsets.begin(), rows.offsets.end() - 1);
  for (size_t src = 0; src < n; ++src) {
    for (uint64_t j = s.out_offsets[src]; j < s.out_offsets[src + 1]; ++j) {
      if (!type_passes(type, s.out_types[j])) continue;
      uint64_t k = cursor[s.out_targets[j]]++;
      rows.targets[k] = static_cast<uint32_t>(src);
      rows.edge_ids[k] = s.out_edge_ids[j];
    }
  }
  sort_rows(rows);  // sources arrive ascending; only parallel ids may need it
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
  sort_rows(rows);
  return rows;
}

graph::Result<uint64_t> triangle_count(graph::Graph& graph, const TrianglePattern& pattern) {
  QF_ASSIGN_OR_RETURN(auto snapshot, csr::current_snapshot(graph));
  const csr::CsrSnapshot& s = *snapshot;
  const uint64_t n = s.node_count();
  if (n == 0) return uint64_t{0};

  std::array<std::optional<uint32_t>, 3> type;
  {
    QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, graph.store->begin_read());
    for (int i = 0; i < 3; ++i) {
      if (!pattern.types[i]) continue;
      QF_ASSIGN_OR_RETURN(auto id, graph.store->type_id(txn, *pattern.types[i]));
      if (!id) return uint64_t{0};
      type[i] = *id;
    }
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
    QF_ASSIGN_OR_RETURN(mask[i], label_mask(n, *graph.store, s, *pattern.labels[i]));
  }

  const FilteredRows f0 = filtered_out_rows(s, type[0]);
  FilteredRows f1_own;
  if (type[1] != type[0]) f1_own = filtered_out_rows(s, type[1]);
  const FilteredRows& f1 = type[1] != type[0] ? f1_own : f0;
  const FilteredRows r2 = filtered_in_rows(s, type[2]);

  uint64_t total = 0;
  for (uint32_t u = 0; u < n; ++u) {
    if (!admits(mask[0], u) || r2.offsets[u] == r2.offsets[u + 1]) continue;
    const uint64_t r_lo = r2.offsets[u], r_hi = r2.offsets[u + 1];
    for (uint64_t g = f0.offsets[u]; g < f0.offsets[u + 1];) {
      const uint32_t a = f0.targets[g];
      uint64_t g_end = g;
      while (g_end < f0.offsets[u + 1] && f0.targets[g_end] == a) ++g_end;
      const uint64_t c0 = g_end - g;
      if (admits(mask[1], a)) {
        uint64_t inner = 0;
        uint64_t i = f1.offsets[a], i_hi = f1.offsets[a + 1];
        uint64_t k = r_lo;
        while (i < i_hi && k < r_hi) {
          const uint32_t bi = f1.targets[i], bk = r2.targets[k];
          if (bi < bk) {
            ++i;
          } else if (bk < bi) {
            ++k;
          } else {
            uint64_t i_end = i, k_end = k;
            while (i_end < i_hi && f1.targets[i_end] == bi) ++i_end;
            while (k_end < r_hi && r2.targets[k_end] == bi) ++k_end;
            if (admits(mask[2], bi)) {
              if (a != u || bi != u) {
                inner += (i_end - i) * (k_end - k);
              } else {
                total += self_loop_triples(&f0.edge_ids[g], c0, &f1.edge_ids[i], i_end - i,
                                           &r2.edge_ids[k], k_end - k);
              }
            }
            i = i_end;
            k = k_end;
          }
        }
        total += inner * c0;
      }
      g = g_end;
    }
  }
  return total;
}

}  // namespace quilfen::algo
