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
  const size_t answered = options.rows ? options.rows->size() : batch.size();
  std::vector<std::pair<uint64_t, uint64_t>> pairs(answered, {0, 0});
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
  // The ends of a batch's rows come in runs (the rows of one scanned node).
  auto positions_of = [&](const std::vector<uint64_t>& ids, size_t count) {
    std::vector<int64_t> out(count, -1);
    uint64_t last_id = kExcludesNone;
    int64_t last_position = -1;
    for (size_t k = 0; k < count; ++k) {
      if (ids[k] == kExcludesNone) continue;
      if (ids[k] != last_id) {
        auto it = s.positions.find(ids[k]);
        last_id = ids[k];
        last_position = it == s.positions.end() ? -1 : static_cast<int64_t>(it->second);
      }
      out[k] = last_position;
    }
    return out;
  };
  const std::vector<int64_t> excluded_ends =
      positions_of(options.excluded_targets, excluding_ends * ends_width);
  // The other ends of the excluded relationships, where given.
  const bool others_given =
      type && width > 0 && options.excluded_others.size() == options.excluded.size();
  const std::vector<int64_t> excluded_at =
      others_given ? positions_of(options.excluded_others, excluding * width)
                   : std::vector<int64_t>();
  // The incoming rows are taken once here, not once per entry: asking the
  // snapshot for them is a synchronised check, which a batch of many
  // entries would pay on each.
  const csr::ReverseRows* reverse = options.incoming || options.both ? &s.in() : nullptr;
  // The arrays of one direction's rows.
  struct Side {
    const std::vector<uint64_t>& offsets;
    const std::vector<uint32_t>& types;
    const std::vector<uint32_t>& others;
    const std::vector<uint64_t>& edge_ids;
  };
  auto side = [&](bool incoming) {
    return incoming ? Side{reverse->offsets, reverse->types, reverse->sources, reverse->edge_ids}
                    : Side{s.out_offsets, s.out_types, s.out_targets, s.out_edge_ids};
  };
  // An entry's position (-1: not a node), the ranges of its row of the
  // type in each direction walked, and a pass's count of it.
  struct Entry {
    int64_t pos = -1;
    uint64_t count = 0;
    std::pair<uint64_t, uint64_t> out, in;
  };
  const bool walks_out = !options.incoming || options.both;
  auto locate = [&](uint64_t id) __attribute__((always_inline)) {
    Entry e;
    auto it = s.positions.find(id);
    if (it == s.positions.end()) return e;
    e.pos = it->second;
    if (walks_out) e.out = traversal::row_range(s.out_offsets, s.out_types, it->second, type);
    if (reverse) e.in = traversal::row_range(reverse->offsets, reverse->types, it->second, type);
    return e;
  };
  // The admitting mask as a plain pointer (null: every position), so that
  // the loop below keeps it in a register: a store through a byte mask in
  // `extra` could otherwise alias it.
  const uint8_t* admitted = filter ? filter->data() : nullptr;
  // An entry's matches in one direction, exclusions aside; inlined with
  // its `extra`, as the loop runs once per relationship.
  auto count_direction = [&](const Entry& e, bool incoming, bool skip_loops, auto extra)
      __attribute__((always_inline)) {
    const uint32_t* others = side(incoming).others.data();
    const auto p = static_cast<uint32_t>(e.pos);
    const auto [from, to] = incoming ? e.in : e.out;
    uint64_t c = 0;
    for (uint64_t j = from; j < to; ++j) {
      const uint32_t o = others[j];
      if ((skip_loops && o == p) || (admitted && admitted[o] != 1) || !extra(o)) continue;
      ++c;
    }
    return c;
  };
  // Of those, the matches row k (of entry e) excludes: a relationship it
  // bound earlier, or an end it must differ from.
  auto excluded_in_direction = [&](size_t k, const Entry& e, bool incoming, bool skip_loops,
                                   auto extra) {
    const uint64_t* skip = k < excluding ? options.excluded.data() + k * width : nullptr;
    if (skip && std::all_of(skip, skip + width, [](uint64_t id) { return id == kExcludesNone; })) {
      skip = nullptr;
    }
    const int64_t* skip_at = skip && others_given ? excluded_at.data() + k * width : nullptr;
    const int64_t* not_to = k < excluding_ends ? excluded_ends.data() + k * ends_width : nullptr;
    if (skip == nullptr && not_to == nullptr) return uint64_t{0};
    const Side d = side(incoming);
    const auto p = static_cast<uint32_t>(e.pos);
    const auto [from, to] = incoming ? e.in : e.out;
    auto passes = [&](uint64_t j) {
      const uint32_t o = d.others[j];
      return !(skip_loops && o == p) && admits(filter, o) && extra(o);
    };
    uint64_t c = 0;
    if (type && (skip == nullptr || skip_at != nullptr)) {
      // The entries of one type ascend by neighbour: each excluded end's
      // are found by search, an end listed twice taken once; then each
      // excluded relationship among the entries of its other end, unless
      // that end was excluded whole or the relationship listed before.
      const uint32_t* others = d.others.data();
      for (size_t x = 0; not_to && x < ends_width; ++x) {
        if (not_to[x] < 0 || holds(not_to, x, not_to[x])) continue;
        const auto end = static_cast<uint32_t>(not_to[x]);
        const auto [lo, hi] = std::equal_range(others + from, others + to, end);
        for (const uint32_t* at = lo; at != hi; ++at) {
          if (passes(static_cast<uint64_t>(at - others))) ++c;
        }
      }
      for (size_t y = 0; skip && y < width; ++y) {
        if (skip[y] == kExcludesNone || skip_at[y] < 0 || holds(skip, y, skip[y])) continue;
        if (not_to && holds(not_to, ends_width, skip_at[y])) continue;
        const auto end = static_cast<uint32_t>(skip_at[y]);
        const auto [lo, hi] = std::equal_range(others + from, others + to, end);
        for (const uint32_t* at = lo; at != hi; ++at) {
          const auto j = static_cast<uint64_t>(at - others);
          if (d.edge_ids[j] == skip[y] && passes(j)) ++c;
        }
      }
      return c;
    }
    for (uint64_t j = from; j < to; ++j) {
      const bool excluded =
          (skip && holds(skip, width, d.edge_ids[j])) ||
          (not_to && holds(not_to, ends_width, static_cast<int64_t>(d.others[j])));
      if (excluded && passes(j)) ++c;
    }
    return c;
  };
  auto count_entry = [&](const Entry& e, auto extra) __attribute__((always_inline)) {
    if (!options.both) return count_direction(e, options.incoming, false, extra);
    return count_direction(e, false, false, extra) + count_direction(e, true, true, extra);
  };
  auto excluded_of_row = [&](size_t k, const Entry& e, auto extra) __attribute__((always_inline)) {
    if (!options.both) return excluded_in_direction(k, e, options.incoming, false, extra);
    return excluded_in_direction(k, e, false, false, extra) +
           excluded_in_direction(k, e, true, true, extra);
  };
  const std::vector<uint32_t>* rows = options.rows ? &*options.rows : nullptr;
  // With rows, the entries are located once and kept; without, each entry
  // is its own row and is located as it comes.
  std::vector<Entry> entries;
  if (rows) {
    entries.reserve(batch.size());
    for (uint64_t id : batch) entries.push_back(locate(id));
  }
  // One pass of the counts, `extra` admitting the ends; `put` takes each
  // row's count: its entry's, less the matches it excludes.
  auto counts_pass = [&](auto extra, auto put) {
    if (!rows) {
      // The entries that exclude something come first.
      const size_t excluding_rows = std::max(excluding, excluding_ends);
      for (size_t i = 0; i < batch.size(); ++i) {
        const Entry e = locate(batch[i]);
        if (e.pos < 0) continue;
        const uint64_t c = count_entry(e, extra);
        put(i, i < excluding_rows ? c - excluded_of_row(i, e, extra) : c);
      }
      return true;
    }
    for (size_t i = 0; i < entries.size(); ++i) {
      if (base::interrupted_at(interrupt, i)) return false;
      if (entries[i].pos >= 0) entries[i].count = count_entry(entries[i], extra);
    }
    // Rows meet their entries in no order: the entry a few rows ahead is
    // fetched while this one is counted.
    constexpr size_t kAhead = 16;
    for (size_t k = 0; k < rows->size(); ++k) {
      if (k + kAhead < rows->size() && (*rows)[k + kAhead] < entries.size()) {
        __builtin_prefetch(&entries[(*rows)[k + kAhead]]);
      }
      const size_t i = (*rows)[k];
      if (i >= entries.size() || entries[i].pos < 0) continue;
      put(k, entries[i].count - excluded_of_row(k, entries[i], extra));
    }
    return true;
  };

  auto put_both = [&](size_t k, uint64_t c) { pairs[k] = {c, c}; };
  if (!options.property) {
    if (!counts_pass(
            [](uint32_t) __attribute__((always_inline)) { return true; }, put_both)) {
      return std::unexpected(graph::GraphError::interrupted());
    }
    return pairs;
  }
  // With a property, the first pass also marks the ends it meets, whose
  // property presence the second pass counts.
  PositionMask seen(n, 0);
  const bool whole = counts_pass(
      [&](uint32_t o) __attribute__((always_inline)) {
        seen[o] = 1;
        return true;
      },
      put_both);
  if (!whole) return std::unexpected(graph::GraphError::interrupted());

  QF_ASSIGN_OR_RETURN(auto present, columns::ColumnCache::filter_mask_nonnull(
                                        graph, read, s, seen, *options.property, interrupt));
  if (!present) return pairs;
  if (!counts_pass(
          [&](uint32_t o) __attribute__((always_inline)) { return (*present)[o] == 1; },
          [&](size_t k, uint64_t c) { pairs[k].second = c; })) {
    return std::unexpected(graph::GraphError::interrupted());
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
