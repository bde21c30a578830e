#include "graph/algo/neighbours.h"

#include <algorithm>

#include "base/try.h"
#include "columns/column_cache.h"
#include "graph/algo/masks.h"
#include "graph/one_hop_traversal.h"
#include "graph/snapshots.h"

namespace quilfen::algo {

namespace {

void intersect(std::optional<PositionMask>& filter, const PositionMask& mask) {
  if (!filter) {
    filter = mask;
    return;
  }
  for (size_t p = 0; p < filter->size(); ++p) (*filter)[p] &= mask[p];
}

// Whether one of the n values at `values` is v; the lists are a few long.
template <typename T>
bool holds(const T* values, size_t n, T v) {
  for (size_t k = 0; k < n; ++k) {
    if (values[k] == v) return true;
  }
  return false;
}

}  // namespace

graph::Result<std::vector<std::pair<uint64_t, uint64_t>>> batch_neighbour_counts(
    const graph::StatementContext& ctx, const lmdb::Txn* txn, std::span<const uint64_t> batch,
    const NeighbourCountOptions& options) {
  graph::Graph& graph = ctx.graph();
  base::Interrupt* interrupt = ctx.interrupt();
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, graph.store->read_in(txn, own));
  QF_ASSIGN_OR_RETURN(auto snapshot, csr::snapshot_for_read(ctx, *read));
  const csr::CsrSnapshot& s = *snapshot;
  const uint64_t n = s.node_count();
  std::vector<std::pair<uint64_t, uint64_t>> pairs(batch.size(), {0, 0});
  if (batch.empty() || n == 0) return pairs;

  std::optional<uint32_t> type;
  if (options.type) {
    QF_ASSIGN_OR_RETURN(auto id, graph.store->type_id(*read, *options.type));
    if (!id) return pairs;
    type = *id;
  }

  std::optional<PositionMask> filter;
  for (const std::string& label : options.target_labels) {
    auto mask = label_mask(n, *graph.store, *read, s, label);
    if (!mask) return std::unexpected(mask.error());
    intersect(filter, **mask);
  }
  if (options.allowed_targets) intersect(filter, id_mask(s, *options.allowed_targets));

  const size_t width = options.excluded_width;
  const size_t excluding = width == 0 ? 0 : options.excluded.size() / width;
  // The excluded ends as snapshot positions, found once (-1: a node the
  // snapshot lacks, which no relationship reaches).
  const size_t ends_width = options.excluded_targets_width;
  const size_t excluding_ends = ends_width == 0 ? 0 : options.excluded_targets.size() / ends_width;
  std::vector<int64_t> excluded_ends(excluding_ends * ends_width, -1);
  uint64_t last_id = 0;
  int64_t last_position = -1;
  for (size_t k = 0; k < excluded_ends.size(); ++k) {
    // The ends of a batch's rows come in runs (the rows of one scanned node).
    const uint64_t id = options.excluded_targets[k];
    if (k == 0 || id != last_id) {
      auto it = s.positions.find(id);
      last_id = id;
      last_position = it == s.positions.end() ? -1 : static_cast<int64_t>(it->second);
    }
    excluded_ends[k] = last_position;
  }
  // The incoming rows are taken once here, not once per entry: asking the
  // snapshot for them is a synchronised check, which a batch of many
  // entries would pay on each.
  const csr::ReverseRows* reverse = options.incoming || options.both ? &s.in() : nullptr;
  // Counts the entries of batch entry i (at row p) in one direction that
  // pass the filters, its exclusions and `extra`.
  auto count_direction = [&](size_t i, uint32_t p, bool incoming, bool skip_loops, auto extra) {
    const auto& offsets = incoming ? reverse->offsets : s.out_offsets;
    const auto& types = incoming ? reverse->types : s.out_types;
    const auto& others = incoming ? reverse->sources : s.out_targets;
    const auto& edge_ids = incoming ? reverse->edge_ids : s.out_edge_ids;
    const uint64_t* skip = i < excluding ? options.excluded.data() + i * width : nullptr;
    const int64_t* not_to = i < excluding_ends ? excluded_ends.data() + i * ends_width : nullptr;
    const auto [from, to] = traversal::row_range(offsets, types, p, type);
    uint64_t c = 0;
    if (skip == nullptr && not_to == nullptr) {
      // Most entries exclude nothing: the loop without the exclusion tests.
      for (uint64_t j = from; j < to; ++j) {
        const uint32_t o = others[j];
        if ((skip_loops && o == p) || !admits(filter, o) || !extra(o)) continue;
        ++c;
      }
      return c;
    }
    for (uint64_t j = from; j < to; ++j) {
      const uint32_t o = others[j];
      if (skip_loops && o == p) continue;
      if (!admits(filter, o)) continue;
      if (skip && holds(skip, width, edge_ids[j])) continue;
      if (not_to && holds(not_to, ends_width, static_cast<int64_t>(o))) continue;
      if (!extra(o)) continue;
      ++c;
    }
    return c;
  };
  auto count_row = [&](size_t i, uint32_t p, auto extra) {
    if (!options.both) return count_direction(i, p, options.incoming, false, extra);
    return count_direction(i, p, false, false, extra) + count_direction(i, p, true, true, extra);
  };

  PositionMask seen;
  if (options.property) seen.assign(n, 0);
  // The entries' positions, for the property's second pass alone.
  std::vector<int64_t> pos(options.property ? batch.size() : 0, -1);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto it = s.positions.find(batch[i]);
    if (it == s.positions.end()) continue;
    if (options.property) pos[i] = it->second;
    uint64_t c = count_row(i, it->second, [&](uint32_t o) {
      if (options.property) seen[o] = 1;
      return true;
    });
    pairs[i] = {c, c};
  }
  if (!options.property) return pairs;

  QF_ASSIGN_OR_RETURN(auto present, columns::ColumnCache::filter_mask_nonnull(
                                        graph, read, s, seen, *options.property, interrupt));
  if (!present) return pairs;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (pos[i] < 0) continue;
    pairs[i].second =
        count_row(i, static_cast<uint32_t>(pos[i]), [&](uint32_t o) { return (*present)[o] == 1; });
  }
  return pairs;
}

graph::Result<std::vector<AdjacentEntry>> adjacent_entries(const graph::GraphStore& store,
                                                           const lmdb::Txn& txn, uint64_t node) {
  std::vector<AdjacentEntry> out;
  QF_ASSIGN_OR_RETURN(auto outgoing, store.adjacency(txn, node, graph::Direction::Outgoing));
  for (const auto& e : outgoing) out.push_back({e.neighbor, e.edge_id, e.edge_type, true});
  QF_ASSIGN_OR_RETURN(auto incoming, store.adjacency(txn, node, graph::Direction::Incoming));
  for (const auto& e : incoming) out.push_back({e.neighbor, e.edge_id, e.edge_type, false});
  return out;
}

}  // namespace quilfen::algo
