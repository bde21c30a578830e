#include "exec/vectorized/terminals.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "base/try.h"
#include "exec/read/expansion.h"
#include "exec/vectorized/distinct.h"
#include "exec/vectorized/predicates.h"
#include "graph/one_hop_traversal.h"
#include "graph/snapshots.h"

namespace quilfen::vectorized {
namespace {

// Whether row r's source is the end the last hop leaves from of a
// relationship the row bound in a hop the last one must not reuse: only
// such a row can meet a relationship its source has but it may not take.
// Hop j's relationship joins its source column and node column j + 1.
bool may_reuse(const ColumnPipelinePlan& plan, const ColumnBatch& batch, size_t r) {
  const ColumnHop& last = plan.hops.back();
  const uint64_t source = batch.node_columns[last.src_column][r];
  for (size_t j : last.unique_with) {
    const ColumnHop& hop = plan.hops[j];
    const size_t stored_source = hop.is_incoming ? j + 1 : hop.src_column;
    const size_t stored_target = hop.is_incoming ? hop.src_column : j + 1;
    if (batch.node_columns[last.is_incoming ? stored_target : stored_source][r] == source) {
      return true;
    }
  }
  return false;
}

// The relationships row r bound in the hops the last one must not reuse.
std::vector<uint64_t> excluded_of(const ColumnPipelinePlan& plan, const ColumnBatch& batch,
                                  size_t r) {
  std::vector<uint64_t> out;
  for (size_t j : plan.hops.back().unique_with) out.push_back(batch.rel_columns[j][r]);
  return out;
}

// One walk of the last hop: its source (a place in the walks' distinct
// sources), the group whose terminals it adds to and the row it stands
// for (the first of its group to hold that source).
struct Walk {
  uint32_t source = 0;
  uint32_t group = 0;
  uint32_t row = 0;
};

// The walks, group by group in order of the groups' first rows, each
// group's in row order. Each distinct source is walked once per group; a
// row that may reuse a relationship is walked on its own, unless its
// source was walked whole in its group already (that reached every
// neighbour the row could). Those walks' relationships to leave out are
// listed apart, ascending by walk. The sources are found once each, in
// ascending order, however many groups walk them.
struct Walks {
  std::vector<Walk> list;
  std::vector<std::pair<size_t, std::vector<uint64_t>>> excluded;
  std::vector<uint64_t> sources;  // ascending, no repeats
};
void walks_of(const ColumnPipelinePlan& plan, const ColumnBatch& batch,
              const std::vector<uint32_t>& groups, uint32_t group_count, Walks& out) {
  const std::vector<uint64_t>& column = batch.node_columns[plan.hops.back().src_column];
  const bool unique = !plan.hops.back().unique_with.empty();
  // The rows bucketed by group, each bucket in row order (one group: the
  // rows as they are).
  std::vector<uint32_t> starts(size_t{group_count} + 1, 0);
  for (uint32_t g : groups) ++starts[g + 1];
  for (size_t g = 0; g < group_count; ++g) starts[g + 1] += starts[g];
  std::vector<uint32_t> order;
  if (group_count > 1) {
    order.resize(column.size());
    std::vector<uint32_t> next(starts.begin(), starts.end() - 1);
    for (size_t r = 0; r < column.size(); ++r) order[next[groups[r]]++] = static_cast<uint32_t>(r);
  }
  DistinctIds sources = distinct_ids(column);
  std::vector<uint32_t> walked(sources.ids.size(), 0);  // the group + 1 that walked it whole
  out.list.reserve(sources.ids.size());
  for (uint32_t g = 0; g < group_count; ++g) {
    for (uint32_t i = starts[g]; i < starts[g + 1]; ++i) {
      const uint32_t r = order.empty() ? i : order[i];
      const uint32_t s = sources.positions[r];
      if (walked[s] == g + 1) continue;
      if (unique && may_reuse(plan, batch, r)) {
        out.excluded.emplace_back(out.list.size(), excluded_of(plan, batch, r));
      } else {
        walked[s] = g + 1;
      }
      out.list.push_back(Walk{s, g, r});
    }
  }
  out.sources = std::move(sources.ids);
}

// Calls f(walk, relationships to leave out or null) for every walk, in
// order.
template <class F>
void for_each_walk(const Walks& walks, F&& f) {
  auto next = walks.excluded.begin();
  for (size_t w = 0; w < walks.list.size(); ++w) {
    if (next != walks.excluded.end() && next->first == w) {
      f(walks.list[w], &next->second);
      ++next;
    } else {
      f(walks.list[w], nullptr);
    }
  }
}

// The walks a group must have on average, or the hop is expanded instead.
constexpr size_t kWalksPerGroup = 2;

// A terminal a walk reached first in its group (its place in the walk's
// table of node ids) and the walk's row. Eight bytes: a batch may hold
// millions of pairs.
struct Reached {
  uint32_t terminal = 0;
  uint32_t row = 0;
};

// The pairs the walks reached and the table their terminals index.
struct Found {
  std::vector<Reached> pairs;
  std::span<const uint64_t> ids;
  std::vector<uint64_t> owned;                       // the table when no snapshot holds it
  std::shared_ptr<const csr::CsrSnapshot> snapshot;  // else the snapshot's
};

// The ids of the relationship types of the hop (`rel_type` may hold
// alternatives joined by '|'); none for any type. Names the catalog does
// not know are left out.
std::expected<std::optional<std::vector<uint32_t>>, std::string> hop_type_ids(
    const PipelineContext& ctx, const std::optional<std::string>& rel_type) {
  using Ids = std::optional<std::vector<uint32_t>>;
  if (!rel_type) return Ids{};
  return read::with_read_txn<Ids>(ctx, [&](const lmdb::Txn& txn) -> graph::Result<Ids> {
    std::vector<uint32_t> ids;
    for (std::string_view name : read::type_alternatives(*rel_type)) {
      QF_ASSIGN_OR_RETURN(std::optional<uint32_t> id, ctx.graph.store->type_id(txn, name));
      if (id) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return Ids(std::move(ids));
  });
}

// The terminals each group reaches, once per group, in the order the walks
// reach them, from the adjacency snapshot of the statement's state.
std::expected<void, std::string> snapshot_terminals(const PipelineContext& ctx,
                                                    const ColumnHop& hop, const Walks& walks,
                                                    Found& found) {
  QF_ASSIGN_OR_RETURN(auto types, hop_type_ids(ctx, hop.rel_type));
  if (types && types->empty()) return {};
  auto snapshot = csr::snapshot_for(ctx.query.statement, ctx.txn);
  if (!snapshot) return std::unexpected(storage_error_message(std::move(snapshot.error())));
  found.snapshot = std::move(*snapshot);
  const csr::CsrSnapshot& s = *found.snapshot;
  found.ids = s.node_ids;
  std::vector<Reached>& out = found.pairs;
  // A single type narrows a row by binary search; alternatives are tested
  // entry by entry over the whole row.
  const std::optional<uint32_t> one_type =
      types && types->size() == 1 ? std::optional<uint32_t>((*types)[0]) : std::nullopt;
  const bool test_types = types && types->size() > 1;
  const csr::ReverseRows* reverse = hop.is_incoming || hop.undirected ? &s.in() : nullptr;
  const std::vector<uint32_t> rows = s.rows_of(walks.sources);
  // Per snapshot node, the group + 1 that reached it last: groups are
  // walked one after the other.
  std::vector<uint32_t> seen(s.node_count(), 0);
  // Room for every relationship once, taken as it is touched: the pairs
  // are never moved while they grow.
  out.reserve(s.edge_count());
  auto walk_direction = [&](uint32_t p, bool incoming, const Walk& w,
                            const std::vector<uint64_t>* excluded) {
    const auto& offsets = incoming ? reverse->offsets : s.out_offsets;
    const auto& row_types = incoming ? reverse->types : s.out_types;
    const auto& others = incoming ? reverse->sources : s.out_targets;
    const auto& edge_ids = incoming ? reverse->edge_ids : s.out_edge_ids;
    const auto [from, to] = traversal::row_range(offsets, row_types, p, one_type);
    const uint32_t stamp = w.group + 1;
    if (!test_types && !excluded) {
      for (uint64_t j = from; j < to; ++j) {
        const uint32_t other = others[j];
        if (seen[other] == stamp) continue;
        seen[other] = stamp;
        out.push_back(Reached{other, w.row});
      }
      return;
    }
    for (uint64_t j = from; j < to; ++j) {
      const uint32_t other = others[j];
      if (seen[other] == stamp) continue;
      if (test_types && !std::binary_search(types->begin(), types->end(), row_types[j])) continue;
      if (excluded &&
          std::find(excluded->begin(), excluded->end(), edge_ids[j]) != excluded->end()) {
        continue;
      }
      seen[other] = stamp;
      out.push_back(Reached{other, w.row});
    }
  };
  for_each_walk(walks, [&](const Walk& w, const std::vector<uint64_t>* excluded) {
    const uint32_t p = rows[w.source];
    if (p == csr::CsrSnapshot::kNoRow) return;
    if (hop.undirected || !hop.is_incoming) walk_direction(p, false, w, excluded);
    if (hop.undirected || hop.is_incoming) walk_direction(p, true, w, excluded);
  });
  return {};
}

// The same from the stored adjacency lists, read in the statement's
// transaction.
std::expected<void, std::string> stored_terminals(const PipelineContext& ctx, const ColumnHop& hop,
                                                  const Walks& walks, Found& found) {
  const std::vector<uint64_t>& sources = walks.sources;
  std::vector<std::vector<read::Triple>> per_direction;
  if (hop.undirected || !hop.is_incoming) {
    QF_ASSIGN_OR_RETURN(auto out, read::neighbors_for_types(ctx, sources, hop.rel_type, 0));
    per_direction.push_back(std::move(out));
  }
  if (hop.undirected || hop.is_incoming) {
    QF_ASSIGN_OR_RETURN(auto in, read::neighbors_for_types(ctx, sources, hop.rel_type, 1));
    per_direction.push_back(std::move(in));
  }
  // Per direction and distinct source, its triples [first, second).
  std::vector<std::vector<std::pair<size_t, size_t>>> ranges;
  for (std::vector<read::Triple>& triples : per_direction) {
    std::stable_sort(triples.begin(), triples.end(),
                     [](const auto& a, const auto& b) { return std::get<0>(a) < std::get<0>(b); });
    std::vector<std::pair<size_t, size_t>> at(sources.size(), {0, 0});
    for (size_t i = 0; i < triples.size();) {
      size_t j = i;
      while (j < triples.size() && std::get<0>(triples[j]) == std::get<0>(triples[i])) ++j;
      const auto s = std::lower_bound(sources.begin(), sources.end(), std::get<0>(triples[i]));
      if (s != sources.end() && *s == std::get<0>(triples[i])) {
        at[static_cast<size_t>(s - sources.begin())] = {i, j};
      }
      i = j;
    }
    ranges.push_back(std::move(at));
  }
  // Per terminal its place in the table and the group + 1 that reached it
  // last.
  std::unordered_map<uint64_t, std::pair<uint32_t, uint32_t>> seen;
  for_each_walk(walks, [&](const Walk& w, const std::vector<uint64_t>* excluded) {
    for (size_t d = 0; d < per_direction.size(); ++d) {
      const auto [from, to] = ranges[d][w.source];
      for (size_t t = from; t < to; ++t) {
        const auto& [source, rel, other] = per_direction[d][t];
        if (excluded && std::find(excluded->begin(), excluded->end(), rel) != excluded->end()) {
          continue;
        }
        auto [at, fresh] = seen.try_emplace(other, static_cast<uint32_t>(found.owned.size()), 0);
        if (fresh) found.owned.push_back(other);
        if (at->second.second == w.group + 1) continue;
        at->second.second = w.group + 1;
        found.pairs.push_back(Reached{at->second.first, w.row});
      }
    }
  });
  found.ids = found.owned;
  return {};
}

// The pairs in the order of their rows, each row's in the order reached:
// the order in which the expansion's rows would first hold them.
void in_row_order(std::vector<Reached>& reached, size_t rows) {
  std::vector<uint32_t> starts(rows + 1, 0);
  for (const Reached& r : reached) ++starts[r.row + 1];
  for (size_t i = 0; i < rows; ++i) starts[i + 1] += starts[i];
  std::vector<Reached> sorted(reached.size());
  for (const Reached& r : reached) sorted[starts[r.row]++] = r;
  reached = std::move(sorted);
}

// Drops the pairs whose terminal fails the last stage (an optional hop's
// own tests), which reads the terminal alone: it is decided once per distinct terminal, in the
// order they are first reached.
std::expected<void, std::string> keep_passing(const PipelineContext& ctx,
                                              const ColumnPipelinePlan& plan, Found& found) {
  // An optional hop's tests of its new node stand in its part.
  const ColumnHop& hop = plan.hops.back();
  const Stage& stage = hop.optional ? hop.end_filters : plan.stages.back();
  if (stage.empty()) return {};
  ColumnBatch terminals;
  terminals.node_columns.emplace_back();
  std::vector<uint8_t> passing(found.ids.size(), 0);  // 1 met, 2 passing
  for (const Reached& r : found.pairs) {
    if (passing[r.terminal] != 0) continue;
    passing[r.terminal] = 1;
    terminals.node_columns[0].push_back(r.terminal);
  }
  std::vector<uint64_t> places = std::move(terminals.node_columns[0]);
  terminals.node_columns[0].clear();
  for (uint64_t place : places) terminals.node_columns[0].push_back(found.ids[place]);
  const std::vector<std::string> names{plan.node_names.back()};
  for (const StagePredicate& p : stage) QF_TRY(apply_stage_predicate(ctx, p, names, terminals));
  // The terminals kept are a subsequence of those tested, each once.
  const std::vector<uint64_t>& kept = terminals.node_columns[0];
  size_t k = 0;
  for (uint64_t place : places) {
    if (k < kept.size() && kept[k] == found.ids[place]) {
      passing[place] = 2;
      ++k;
    }
  }
  std::erase_if(found.pairs, [&](const Reached& r) { return passing[r.terminal] != 2; });
  return {};
}

}  // namespace

std::expected<bool, std::string> keep_distinct_terminals(const PipelineContext& ctx,
                                                         const ColumnPipelinePlan& plan,
                                                         ColumnBatch& batch) {
  const ColumnHop& hop = plan.hops.back();
  QF_ASSIGN_OR_RETURN(SourceGroups groups, source_groups(ctx, plan, batch));
  // Each walk stands for a row: too few rows leave too few walks, whatever
  // they share.
  if (batch.rows() < kWalksPerGroup * static_cast<size_t>(groups.count)) return false;
  Walks walks;
  walks_of(plan, batch, groups.of_row, groups.count, walks);
  // Groups of one or two sources each (grouped by the source itself) leave
  // the walk nothing to share: it would make as many pairs as the
  // expansion makes rows, and cost more per pair.
  if (walks.list.size() < kWalksPerGroup * static_cast<size_t>(groups.count)) return false;
  // A handful of sources reads the stored lists rather than wait for the
  // rebuild of a snapshot behind the statement's state
  // (traversal::reads_stored_lists).
  const bool stored = traversal::reads_stored_lists(ctx.graph, ctx.txn, walks.list.size());
  Found found;
  if (stored) {
    QF_TRY(stored_terminals(ctx, hop, walks, found));
  } else {
    QF_TRY(snapshot_terminals(ctx, hop, walks, found));
  }
  std::vector<Reached>& reached = found.pairs;
  if (groups.count > 1) in_row_order(reached, batch.rows());
  QF_TRY(keep_passing(ctx, plan, found));
  // Every pair of a group takes the earlier columns (which only the
  // group's keys read) of the group's first row that remains: the keys
  // then see as few distinct rows as there are groups, and the group's
  // values are those of its first row, as in the expansion. The columns
  // are rewritten in place (their storage is paged in already).
  std::vector<uint32_t> first_row(groups.count, UINT32_MAX);
  for (const Reached& r : reached) {
    uint32_t& first = first_row[groups.of_row[r.row]];
    if (first == UINT32_MAX) first = r.row;
  }
  std::vector<uint32_t> group_of(reached.size());
  for (size_t i = 0; i < reached.size(); ++i) group_of[i] = groups.of_row[reached[i].row];
  std::vector<uint64_t> shown(groups.count);
  for (size_t c = 0; c + 1 < plan.node_names.size(); ++c) {
    std::vector<uint64_t>& column = batch.node_columns[c];
    for (uint32_t g = 0; g < groups.count; ++g) {
      shown[g] = first_row[g] == UINT32_MAX ? kNoEntity : column[first_row[g]];
    }
    column.resize(reached.size());
    for (size_t i = 0; i < reached.size(); ++i) column[i] = shown[group_of[i]];
  }
  std::vector<uint64_t> terminals(reached.size());
  for (size_t i = 0; i < reached.size(); ++i) terminals[i] = found.ids[reached[i].terminal];
  batch.node_columns.resize(plan.node_names.size() - 1);
  batch.node_columns.push_back(std::move(terminals));
  batch.rel_columns.clear();
  batch.weights.clear();
  batch.terminals_once_per_group = groups.apart;
  return true;
}

}  // namespace quilfen::vectorized
