#include "exec/vectorized/terminals.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <unordered_set>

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

// The sources to walk, in the order of the rows first holding them, and
// the walks that must leave out relationships (ascending by walk). Without
// uniqueness each distinct source is walked once; otherwise a row that may
// reuse a relationship is walked on its own, unless its source was walked
// whole already (that reached every neighbour the row could).
struct SourceWalks {
  std::span<const uint64_t> ids;  // the source column itself, or `owned`
  std::vector<uint64_t> owned;
  std::vector<std::pair<size_t, std::vector<uint64_t>>> excluded;
};
void sources_to_walk(const ColumnPipelinePlan& plan, const ColumnBatch& batch, SourceWalks& out) {
  const std::vector<uint64_t>& column = batch.node_columns[plan.hops.back().src_column];
  const bool unique = !plan.hops.back().unique_with.empty();
  // A leaf's column ascends without repeats: every row is a source of its
  // own, walked in place.
  if (std::adjacent_find(column.begin(), column.end(), std::greater_equal<uint64_t>()) ==
      column.end()) {
    out.ids = column;
    for (size_t r = 0; unique && r < column.size(); ++r) {
      if (may_reuse(plan, batch, r)) out.excluded.emplace_back(r, excluded_of(plan, batch, r));
    }
    return;
  }
  const DistinctIds sources = distinct_ids(column);
  std::vector<uint8_t> walked(sources.ids.size(), 0);
  for (size_t r = 0; r < column.size(); ++r) {
    const uint32_t s = sources.positions[r];
    if (walked[s]) continue;
    if (unique && may_reuse(plan, batch, r)) {
      out.excluded.emplace_back(out.owned.size(), excluded_of(plan, batch, r));
    } else {
      walked[s] = 1;
    }
    out.owned.push_back(column[r]);
  }
  out.ids = out.owned;
}

// Calls f(source id, excluded relationships) for every walk, in order.
template <class F>
void for_each_walk(const SourceWalks& walks, F&& f) {
  static const std::vector<uint64_t> kNone;
  auto next = walks.excluded.begin();
  for (size_t w = 0; w < walks.ids.size(); ++w) {
    if (next != walks.excluded.end() && next->first == w) {
      f(walks.ids[w], next->second);
      ++next;
    } else {
      f(walks.ids[w], kNone);
    }
  }
}

// Finds the snapshot rows of ids asked in the walks' order. Ascending ids,
// when they are many, are merged with the snapshot's ascending node ids
// instead of looked up one by one.
class SnapshotRows {
 public:
  SnapshotRows(const csr::CsrSnapshot& s, std::span<const uint64_t> ids)
      : s_(s),
        merge_(ids.size() >= s.node_count() / 16 && std::is_sorted(ids.begin(), ids.end())) {}
  // The row of `id`, or none when it is not a node of the snapshot.
  std::optional<uint32_t> find(uint64_t id) {
    if (!merge_) {
      auto it = s_.positions.find(id);
      if (it == s_.positions.end()) return std::nullopt;
      return it->second;
    }
    const std::vector<uint64_t>& nodes = s_.node_ids;
    while (at_ < nodes.size() && nodes[at_] < id) ++at_;
    if (at_ == nodes.size() || nodes[at_] != id) return std::nullopt;
    return static_cast<uint32_t>(at_);
  }

 private:
  const csr::CsrSnapshot& s_;
  const bool merge_;
  size_t at_ = 0;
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

// The distinct neighbours, as node ids in first-reached order, from the
// adjacency snapshot of the statement's state.
std::expected<std::vector<uint64_t>, std::string> snapshot_terminals(const PipelineContext& ctx,
                                                                     const ColumnHop& hop,
                                                                     const SourceWalks& walks) {
  QF_ASSIGN_OR_RETURN(auto types, hop_type_ids(ctx, hop.rel_type));
  std::vector<uint64_t> out;
  if (types && types->empty()) return out;
  auto snapshot = csr::snapshot_for(ctx.query.statement, ctx.txn);
  if (!snapshot) return std::unexpected(storage_error_message(std::move(snapshot.error())));
  const csr::CsrSnapshot& s = **snapshot;
  // A single type narrows a row by binary search; alternatives are tested
  // entry by entry over the whole row.
  const std::optional<uint32_t> one_type =
      types && types->size() == 1 ? std::optional<uint32_t>((*types)[0]) : std::nullopt;
  const bool test_types = types && types->size() > 1;
  const csr::ReverseRows* reverse = hop.is_incoming || hop.undirected ? &s.in() : nullptr;
  SnapshotRows rows(s, walks.ids);
  std::vector<uint8_t> seen(s.node_count(), 0);
  out.reserve(std::min<uint64_t>(s.node_count(), s.edge_count()));
  auto walk_direction = [&](uint32_t p, bool incoming, const std::vector<uint64_t>& excluded) {
    const auto& offsets = incoming ? reverse->offsets : s.out_offsets;
    const auto& row_types = incoming ? reverse->types : s.out_types;
    const auto& others = incoming ? reverse->sources : s.out_targets;
    const auto& edge_ids = incoming ? reverse->edge_ids : s.out_edge_ids;
    const auto [from, to] = traversal::row_range(offsets, row_types, p, one_type);
    if (!test_types && excluded.empty()) {
      for (uint64_t j = from; j < to; ++j) {
        const uint32_t other = others[j];
        if (seen[other]) continue;
        seen[other] = 1;
        out.push_back(s.node_ids[other]);
      }
      return;
    }
    for (uint64_t j = from; j < to; ++j) {
      const uint32_t other = others[j];
      if (seen[other]) continue;
      if (test_types && !std::binary_search(types->begin(), types->end(), row_types[j])) continue;
      if (std::find(excluded.begin(), excluded.end(), edge_ids[j]) != excluded.end()) continue;
      seen[other] = 1;
      out.push_back(s.node_ids[other]);
    }
  };
  for_each_walk(walks, [&](uint64_t id, const std::vector<uint64_t>& excluded) {
    const std::optional<uint32_t> p = rows.find(id);
    if (!p) return;
    if (hop.undirected || !hop.is_incoming) walk_direction(*p, false, excluded);
    if (hop.undirected || hop.is_incoming) walk_direction(*p, true, excluded);
  });
  return out;
}

// The same from the stored adjacency lists, read in the statement's
// transaction.
std::expected<std::vector<uint64_t>, std::string> stored_terminals(const PipelineContext& ctx,
                                                                   const ColumnHop& hop,
                                                                   const SourceWalks& walks) {
  std::vector<uint64_t> sources(walks.ids.begin(), walks.ids.end());
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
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
  std::vector<uint64_t> out;
  std::unordered_set<uint64_t> seen;
  for_each_walk(walks, [&](uint64_t id, const std::vector<uint64_t>& excluded) {
    const size_t i =
        static_cast<size_t>(std::lower_bound(sources.begin(), sources.end(), id) - sources.begin());
    for (size_t d = 0; d < per_direction.size(); ++d) {
      const auto [from, to] = ranges[d][i];
      for (size_t t = from; t < to; ++t) {
        const auto& [source, rel, other] = per_direction[d][t];
        if (std::find(excluded.begin(), excluded.end(), rel) != excluded.end()) continue;
        if (seen.insert(other).second) out.push_back(other);
      }
    }
  });
  return out;
}

}  // namespace

std::expected<void, std::string> keep_distinct_terminals(const PipelineContext& ctx,
                                                         const ColumnPipelinePlan& plan,
                                                         ColumnBatch& batch) {
  const ColumnHop& hop = plan.hops.back();
  SourceWalks walks;
  sources_to_walk(plan, batch, walks);
  // A handful of sources reads the stored lists rather than wait for the
  // rebuild of a snapshot behind the statement's state
  // (traversal::reads_stored_lists).
  const bool stored = traversal::reads_stored_lists(ctx.graph, ctx.txn, walks.ids.size());
  ColumnBatch terminals;
  if (stored) {
    QF_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, stored_terminals(ctx, hop, walks));
    terminals.node_columns.push_back(std::move(ids));
  } else {
    QF_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, snapshot_terminals(ctx, hop, walks));
    terminals.node_columns.push_back(std::move(ids));
  }
  const std::vector<std::string> names{plan.node_names.back()};
  for (const StagePredicate& p : plan.stages.back()) {
    QF_TRY(apply_stage_predicate(ctx, p, names, terminals));
  }
  // The earlier columns keep their storage (already paged in) for the
  // kNoEntity they now hold.
  const size_t rows = terminals.rows();
  batch.node_columns.resize(plan.node_names.size() - 1);
  for (std::vector<uint64_t>& column : batch.node_columns) column.assign(rows, kNoEntity);
  batch.node_columns.push_back(std::move(terminals.node_columns[0]));
  batch.rel_columns.clear();
  batch.weights.clear();
  return {};
}

}  // namespace quilfen::vectorized
