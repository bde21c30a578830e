#include "exec/vectorized/collapse.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/try.h"
#include "exec/expr/never_fails.h"
#include "exec/read/expansion.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/distinct.h"
#include "exec/vectorized/predicates.h"
#include "graph/algo/neighbours.h"
#include "graph/one_hop_traversal.h"
#include "graph/snapshots.h"
#include "graph/stats/stats.h"
#include "plan/plan_helpers.h"

namespace quilfen::vectorized {
namespace {

// A hop counted per distinct source, never expanded: the hop, the stage
// its end node must pass, that node's name, and the property counted
// beside the matches (count(c.p)). The collapse counts the last hop; an
// unmatched-only hop counts itself, its end labels as its stage.
struct CountedHop {
  const ColumnHop& hop;
  const Stage& stage;
  const std::string& terminal;
  const std::optional<std::string>& counted_property;
  // Node columns the terminal must differ from (c <> a): each row then
  // counts its own matches, never its source's.
  std::vector<size_t> excluded_columns = {};
};

// The last hop, its stage in `own_stage` less the predicates that tell the
// terminal apart from earlier nodes, which become its excluded columns.
CountedHop last_hop(const ColumnPipelinePlan& plan, Stage& own_stage) {
  // Nothing filters the rows of an optional last hop: its own tests count.
  const ColumnHop& hop = plan.hops.back();
  if (hop.optional) {
    return {hop, hop.end_filters, plan.node_names.back(), plan.counted_property};
  }
  std::vector<size_t> excluded;
  for (const StagePredicate& p : plan.stages.back()) {
    if (const std::optional<size_t> c = excluded_column(p, plan.node_names)) {
      excluded.push_back(*c);
    } else {
      own_stage.push_back(p);
    }
  }
  return {hop, own_stage, plan.node_names.back(), plan.counted_property, std::move(excluded)};
}

// Whether some excluded node of the row is null: `c <> null` holds for no
// match.
bool excludes_null(const CountedHop& counted_hop, const ColumnBatch& batch, size_t row) {
  return std::any_of(counted_hop.excluded_columns.begin(), counted_hop.excluded_columns.end(),
                     [&](size_t c) { return batch.node_columns[c][row] == kNoEntity; });
}

// The last hop's counts of one batch row.
struct RowCounts {
  size_t row = 0;
  uint64_t matches = 0;
  uint64_t counted = 0;
};

// The last hop's counts: one pair per distinct source, and the rows whose
// own counts differ from their source's because a match would reuse a
// relationship the row bound earlier (ascending by row).
struct HopCounts {
  std::vector<uint64_t> matches;
  std::vector<uint64_t> counted;
  std::vector<RowCounts> overrides;
  // Where every row was counted on its own: each row's (matches, counted),
  // in place of the above.
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> by_row;
};

// Whether row r bound, in hop j (which the last must not reuse), a
// relationship leaving its last-hop source in the last hop's direction
// (either way when one of the two hops is undirected): only such a
// relationship can be a match its source's count includes but the row may
// not use. A relationship of hop j joins node columns j and j + 1. Made
// once per hop, asked once per row.
class ReuseTest {
 public:
  ReuseTest(const ColumnPipelinePlan& plan, const ColumnHop& last, const ColumnBatch& batch,
            size_t j)
      : sources_(batch.node_columns.back().data()),
        // The stored source (target) of hop j's relationship when the last
        // hop leaves its source outwards (inwards); an undirected hop's
        // relationship may lie either way.
        near_(batch.node_columns[plan.hops[j].is_incoming != last.is_incoming ? j + 1 : j].data()),
        far_(batch.node_columns[plan.hops[j].is_incoming != last.is_incoming ? j : j + 1].data()),
        either_(plan.hops[j].undirected || last.undirected) {}

  bool may_reuse(size_t r) const {
    return near_[r] == sources_[r] || (either_ && far_[r] == sources_[r]);
  }
  // The relationship's end other than the row's source (the source itself
  // for a self-loop).
  uint64_t other_end(size_t r) const { return near_[r] == sources_[r] ? far_[r] : near_[r]; }

 private:
  const uint64_t* sources_;
  const uint64_t* near_;
  const uint64_t* far_;
  bool either_;
};

std::vector<ReuseTest> reuse_tests(const ColumnPipelinePlan& plan, const ColumnHop& last,
                                   const ColumnBatch& batch) {
  std::vector<ReuseTest> out;
  for (size_t j : last.unique_with) out.emplace_back(plan, last, batch, j);
  return out;
}

// The rows that may reuse a relationship of an earlier hop.
std::vector<size_t> rows_reusing_candidates(const ColumnPipelinePlan& plan, const ColumnHop& last,
                                            const ColumnBatch& batch) {
  const std::vector<ReuseTest> tests = reuse_tests(plan, last, batch);
  std::vector<size_t> rows;
  for (size_t r = 0; r < batch.rows() && !tests.empty(); ++r) {
    if (std::any_of(tests.begin(), tests.end(),
                    [&](const ReuseTest& t) { return t.may_reuse(r); })) {
      rows.push_back(r);
    }
  }
  return rows;
}

// Every row's own counts from the stored matches of the distinct sources:
// the accepted matches whose end is none of the row's excluded nodes and
// whose relationship the row did not bind earlier.
void rows_own_counts(const CountedHop& counted_hop, const ColumnBatch& batch,
                     const DistinctIds& distinct, const std::vector<read::Triple>& triples,
                     const std::optional<std::unordered_set<uint64_t>>& accepted,
                     const std::optional<std::unordered_set<uint64_t>>& counted_set,
                     HopCounts& out) {
  const std::vector<uint64_t>& sources = distinct.ids;
  // The matches grouped by source: those of source s at [begin[s], begin[s + 1]).
  std::vector<size_t> begin(sources.size() + 1, 0);
  std::vector<size_t> source_at(triples.size());
  for (size_t t = 0; t < triples.size(); ++t) {
    source_at[t] = static_cast<size_t>(
        std::lower_bound(sources.begin(), sources.end(), std::get<0>(triples[t])) -
        sources.begin());
    ++begin[source_at[t] + 1];
  }
  std::partial_sum(begin.begin(), begin.end(), begin.begin());
  std::vector<size_t> by_source(triples.size());
  std::vector<size_t> next(begin.begin(), begin.end() - 1);
  for (size_t t = 0; t < triples.size(); ++t) by_source[next[source_at[t]]++] = t;
  const std::vector<size_t>& unique_with = counted_hop.hop.unique_with;
  out.overrides.reserve(distinct.positions.size());
  for (size_t r = 0; r < distinct.positions.size(); ++r) {
    RowCounts own{r, 0, 0};
    if (excludes_null(counted_hop, batch, r)) {
      out.overrides.push_back(own);
      continue;
    }
    const size_t s = distinct.positions[r];
    for (size_t k = begin[s]; k < begin[s + 1]; ++k) {
      const read::Triple& t = triples[by_source[k]];
      const uint64_t target = std::get<2>(t);
      if (accepted && !accepted->contains(target)) continue;
      auto is_end = [&](size_t c) { return batch.node_columns[c][r] == target; };
      auto bound = [&](size_t c) { return batch.rel_columns[c][r] == std::get<1>(t); };
      if (std::any_of(counted_hop.excluded_columns.begin(), counted_hop.excluded_columns.end(),
                      is_end) ||
          std::any_of(unique_with.begin(), unique_with.end(), bound)) {
        continue;
      }
      own.matches += 1;
      if (!counted_set || counted_set->contains(target)) own.counted += 1;
    }
    out.overrides.push_back(own);
  }
}

std::expected<HopCounts, std::string> storage_counts(const PipelineContext& ctx,
                                                     const CountedHop& counted_hop,
                                                     const ColumnBatch& batch,
                                                     const DistinctIds& distinct) {
  const ColumnHop& hop = counted_hop.hop;
  const std::vector<uint64_t>& sources = distinct.ids;
  auto source_of = [&](uint64_t id) {
    return static_cast<size_t>(std::lower_bound(sources.begin(), sources.end(), id) -
                               sources.begin());
  };
  QF_ASSIGN_OR_RETURN(
      std::vector<read::Triple> triples,
      read::neighbors_for_types(ctx, sources, hop.rel_type, hop.is_incoming ? 1 : 0));
  if (hop.undirected) {
    // The incoming relationships too, a self-loop once.
    QF_ASSIGN_OR_RETURN(std::vector<read::Triple> incoming,
                        read::neighbors_for_types(ctx, sources, hop.rel_type, 1));
    for (const read::Triple& t : incoming) {
      if (std::get<0>(t) != std::get<2>(t)) triples.push_back(t);
    }
  }
  // The terminals that pass the last stage, and of those the counted ones.
  ColumnBatch targets;
  targets.node_columns.emplace_back();
  std::vector<uint64_t>& ids = targets.node_columns[0];
  for (const read::Triple& t : triples) ids.push_back(std::get<2>(t));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const size_t all_targets = ids.size();
  const std::vector<std::string> names{counted_hop.terminal};
  for (const StagePredicate& p : counted_hop.stage) {
    QF_TRY(apply_stage_predicate(ctx, p, names, targets));
  }
  std::optional<std::unordered_set<uint64_t>> accepted;
  if (ids.size() < all_targets) accepted.emplace(ids.begin(), ids.end());
  std::optional<std::unordered_set<uint64_t>> counted_set;
  if (counted_hop.counted_property) {
    QF_ASSIGN_OR_RETURN(std::vector<Value> values,
                        gather_property_values(ctx, ids, *counted_hop.counted_property));
    if (std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); })) {
      counted_set.emplace();
      for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i].is_null()) counted_set->insert(ids[i]);
      }
    }
  }
  HopCounts out;
  out.matches.assign(sources.size(), 0);
  out.counted.assign(sources.size(), 0);
  if (!counted_hop.excluded_columns.empty()) {
    rows_own_counts(counted_hop, batch, distinct, triples, accepted, counted_set, out);
    return out;
  }
  // (Relationship id, source position) -> whether it counts, of the
  // accepted matches, kept only when rows must not count their earlier
  // relationships again. An undirected hop meets a relationship from both
  // of its ends: each is a match of its own source.
  struct RelAtSource {
    size_t operator()(const std::pair<uint64_t, size_t>& k) const {
      return std::hash<uint64_t>()(k.first * 0x9E3779B97F4A7C15ULL ^ k.second);
    }
  };
  std::unordered_map<std::pair<uint64_t, size_t>, bool, RelAtSource> by_rel;
  const bool unique = !hop.unique_with.empty();
  for (const read::Triple& t : triples) {
    const uint64_t target = std::get<2>(t);
    if (accepted && !accepted->contains(target)) continue;
    const size_t s = source_of(std::get<0>(t));
    const bool counts = !counted_set || counted_set->contains(target);
    out.matches[s] += 1;
    if (counts) out.counted[s] += 1;
    if (unique) by_rel.emplace(std::pair{std::get<1>(t), s}, counts);
  }
  if (by_rel.empty()) return out;
  for (size_t r = 0; r < distinct.positions.size(); ++r) {
    const size_t s = distinct.positions[r];
    RowCounts own{r, out.matches[s], out.counted[s]};
    for (size_t col : hop.unique_with) {
      auto it = by_rel.find(std::pair{batch.rel_columns[col][r], s});
      if (it == by_rel.end()) continue;
      own.matches -= 1;
      if (it->second) own.counted -= 1;
    }
    if (own.matches != out.matches[s]) out.overrides.push_back(own);
  }
  return out;
}

// None when the terminal's comparisons give no candidate set (the storage
// route then counts).
std::expected<std::optional<HopCounts>, std::string> snapshot_counts(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const CountedHop& counted_hop,
    const ColumnBatch& batch, const DistinctIds& distinct, const TerminalPredicates& split) {
  const std::vector<uint64_t>& sources = distinct.ids;
  const ColumnHop& hop = counted_hop.hop;
  algo::NeighbourCountOptions options;
  options.type = hop.rel_type;
  options.incoming = hop.is_incoming;
  options.both = hop.undirected;
  options.property = counted_hop.counted_property;
  options.target_labels = split.labels;
  if (!split.comparisons.empty()) {
    QF_ASSIGN_OR_RETURN(auto candidates,
                        terminal_candidates(ctx, split.comparisons, counted_hop.terminal,
                                            split.labels, sources, hop.is_incoming));
    if (!candidates) return std::optional<HopCounts>{};
    // Every candidate carries the first label already.
    if (!options.target_labels.empty()) options.target_labels.erase(options.target_labels.begin());
    options.allowed_targets = std::move(*candidates);
  }
  // The rows that may reuse a relationship are counted on their own, each
  // without its earlier relationships, ahead of the distinct sources; with
  // excluded columns every row is, each without its excluded ends too, and
  // so is every row where most rows may reuse one (an undirected hop back
  // along the one before), rather than count its source's row again.
  const std::vector<size_t>& excluded_columns = counted_hop.excluded_columns;
  const std::vector<size_t> reusing =
      excluded_columns.empty() ? rows_reusing_candidates(plan, hop, batch) : std::vector<size_t>();
  const bool per_row = !excluded_columns.empty() || reusing.size() * 2 > batch.rows();
  // The rows counted on their own: every row, or those reusing.
  const size_t own_rows = per_row ? batch.rows() : reusing.size();
  auto own_row = [&](size_t i) { return per_row ? i : reusing[i]; };
  // When every row is counted on its own, the rows share the distinct
  // sources, each located once. Else the few rows counted on their own come
  // first, each an entry of its own, then the sources.
  std::vector<uint64_t> entries;
  if (per_row) {
    options.rows.emplace(distinct.positions.begin(), distinct.positions.end());
  } else {
    entries.reserve(reusing.size() + sources.size());
  }
  options.excluded_width = hop.unique_with.size();
  options.excluded_targets_width = excluded_columns.size();
  options.excluded.reserve(own_rows * hop.unique_with.size());
  options.excluded_others.reserve(own_rows * hop.unique_with.size());
  const std::vector<ReuseTest> tests = reuse_tests(plan, hop, batch);
  options.excluded_targets.reserve(own_rows * excluded_columns.size());
  for (size_t i = 0; i < own_rows; ++i) {
    const size_t r = own_row(i);
    if (!per_row) entries.push_back(sources[distinct.positions[r]]);
    // A relationship the row cannot meet again is listed as none; one it
    // may meet, with its end other than the source, where a search finds it.
    for (size_t c = 0; c < tests.size(); ++c) {
      const bool listed = tests[c].may_reuse(r);
      options.excluded.push_back(listed ? batch.rel_columns[hop.unique_with[c]][r]
                                        : algo::kExcludesNone);
      options.excluded_others.push_back(listed ? tests[c].other_end(r) : algo::kExcludesNone);
    }
    for (size_t col : excluded_columns) {
      options.excluded_targets.push_back(batch.node_columns[col][r]);
    }
  }
  if (!per_row) entries.insert(entries.end(), sources.begin(), sources.end());
  const std::vector<uint64_t>& counted_ids = per_row ? sources : entries;
  const size_t answered = per_row ? options.rows->size() : entries.size();
  // A relationship has one type: the counts of alternatives add up, each
  // type counted once.
  std::vector<std::optional<std::string>> types;
  if (hop.rel_type) {
    for (std::string_view t : read::type_alternatives(*hop.rel_type)) {
      if (std::find(types.begin(), types.end(), std::optional<std::string>(t)) == types.end()) {
        types.emplace_back(std::string(t));
      }
    }
  } else {
    types.emplace_back();
  }
  std::optional<std::vector<std::pair<uint64_t, uint64_t>>> pairs;
  for (std::optional<std::string>& type : types) {
    options.type = std::move(type);
    auto one = algo::batch_neighbour_counts(ctx.query.statement, ctx.txn, counted_ids, options);
    if (!one) return std::unexpected(storage_error_message(std::move(one.error())));
    if (!pairs) {
      pairs = std::move(*one);
      continue;
    }
    for (size_t i = 0; i < pairs->size(); ++i) {
      (*pairs)[i].first += (*one)[i].first;
      (*pairs)[i].second += (*one)[i].second;
    }
  }
  if (!pairs) pairs.emplace(answered, std::pair<uint64_t, uint64_t>{0, 0});
  ctx.counters().snapshot_collapses.fetch_add(1, std::memory_order_relaxed);
  HopCounts out;
  if (per_row) {
    for (size_t r = 0; r < pairs->size(); ++r) {
      if (excludes_null(counted_hop, batch, r)) (*pairs)[r] = {0, 0};
    }
    out.by_row = std::move(*pairs);
    return std::optional<HopCounts>(std::move(out));
  }
  out.overrides.reserve(reusing.size());
  out.matches.reserve(sources.size());
  out.counted.reserve(sources.size());
  for (size_t i = reusing.size(); i < pairs->size(); ++i) {
    out.matches.push_back((*pairs)[i].first);
    out.counted.push_back((*pairs)[i].second);
  }
  for (size_t i = 0; i < reusing.size(); ++i) {
    out.overrides.push_back({reusing[i], (*pairs)[i].first, (*pairs)[i].second});
  }
  return std::optional<HopCounts>(std::move(out));
}

// A counted hop's counts of the distinct sources (an undirected hop's in
// both directions, a self-loop once, as the row pipeline matches it). The
// snapshot answers unless the hop's stage names another variable, or a
// handful of sources would wait for a rebuild of a stale snapshot
// (traversal::reads_stored_lists).
std::expected<std::optional<HopCounts>, std::string> hop_counts(const PipelineContext& ctx,
                                                                const ColumnPipelinePlan& plan,
                                                                const CountedHop& counted_hop,
                                                                const ColumnBatch& batch,
                                                                const DistinctIds& distinct) {
  const std::vector<uint64_t>& sources = distinct.ids;
  std::optional<HopCounts> counts;
  const std::optional<TerminalPredicates> split =
      split_terminal_predicates(counted_hop.stage, counted_hop.terminal);
  if (split && !traversal::reads_stored_lists(ctx.graph, ctx.txn, sources.size())) {
    QF_ASSIGN_OR_RETURN(counts, snapshot_counts(ctx, plan, counted_hop, batch, distinct, *split));
  }
  if (!counts) {
    QF_ASSIGN_OR_RETURN(counts, storage_counts(ctx, counted_hop, batch, distinct));
  }
  return counts;
}

// The relationships of the type that lead from a node of `nodes` to itself
// (as (node, relationship) pairs), read from the snapshot rows.
std::expected<std::vector<std::pair<uint64_t, uint64_t>>, std::string> self_loops(
    const PipelineContext& ctx, const std::vector<uint64_t>& nodes,
    const std::optional<std::string>& type) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  std::optional<uint32_t> type_id;
  if (type) {
    QF_ASSIGN_OR_RETURN(
        std::optional<uint32_t> id,
        read::with_read_txn<std::optional<uint32_t>>(
            ctx, [&](const lmdb::Txn& txn) { return ctx.graph.store->type_id(txn, *type); }));
    if (!id) return out;
    type_id = *id;
  }
  auto snapshot = csr::snapshot_for(ctx.query.statement, ctx.txn);
  if (!snapshot) return std::unexpected(storage_error_message(std::move(snapshot.error())));
  const csr::CsrSnapshot& s = **snapshot;
  for (uint64_t n : nodes) {
    auto it = s.positions.find(n);
    if (it == s.positions.end()) continue;
    const auto [lo, hi] = traversal::row_range(s, it->second, graph::Direction::Outgoing, type_id);
    for (uint64_t j = lo; j < hi; ++j) {
      if (s.out_targets[j] == it->second) out.emplace_back(n, s.out_edge_ids[j]);
    }
  }
  return out;
}

// Whether the plan is a two-hop chain the first hop of which may be counted
// rather than expanded (see counted_first_hop).
// The direction of the first sort key when it is the count `output` read
// back through every projection above the groups, and no projection item
// can fail: the groups the cut drops are then never projected, and the
// answer is the same. Nothing otherwise.
std::optional<SortDirection> count_sort_direction(const ColumnPipelinePlan& plan,
                                                  const std::string& output) {
  if (!plan.sort || plan.sort->empty()) return std::nullopt;
  const parser::SortItem& first = plan.sort->front();
  const auto* ref = first.expr.as<Expr::Prop>();
  if (!ref || !ref->key.empty()) return std::nullopt;
  std::string name = ref->variable;
  for (auto step = plan.projections.rbegin(); step != plan.projections.rend(); ++step) {
    const logical::ProjectionItem* out = nullptr;
    for (const logical::ProjectionItem& item : *step->items) {
      std::vector<std::string> params;
      if (!expr::never_fails(item.expr, false, params) || !params.empty()) return std::nullopt;
      if (read::column_name(item) == name) out = &item;  // the last of a name is bound last
    }
    if (!out) {
      if (step->is_barrier) return std::nullopt;
      continue;  // the name passes through unchanged
    }
    const auto* passed = out->expr.as<Expr::Prop>();
    if (!passed || !passed->key.empty()) return std::nullopt;
    name = passed->variable;
  }
  if (name != output) return std::nullopt;
  return first.ascending ? SortDirection::Ascending : SortDirection::Descending;
}

bool first_hop_countable(const ColumnPipelinePlan& plan) {
  if (!plan.collapse || plan.hops.size() != 2) return false;
  const ColumnHop& first = plan.hops[0];
  const ColumnHop& last = plan.hops[1];
  if (first.var_length || (first.rel_type && first.rel_type->find('|') != std::string::npos)) {
    return false;
  }
  if (first.undirected || last.undirected || last.optional) return false;
  // With both hops in one direction only a self-loop can be met twice.
  if (first.is_incoming != last.is_incoming) return false;
  const std::string& b = plan.node_names[1];
  for (const StagePredicate& p : plan.stages[1]) {
    if (p.kind == StagePredicate::Kind::Condition) return false;
    for (const std::string& v : predicate_variables(p)) {
      if (v != b) return false;
    }
  }
  // The counted batch names no first node for the last stage to tell the
  // terminal apart from.
  for (const StagePredicate& p : plan.stages[2]) {
    if (excluded_column(p, plan.node_names)) return false;
  }
  // No key reads the first node (a property, the node or its id).
  return !key_on_column(*plan.aggregation->group_by, plan.node_names, 0);
}

}  // namespace

std::expected<std::optional<ColumnBatch>, std::string> counted_first_hop(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch) {
  using Answer = std::optional<ColumnBatch>;
  if (!first_hop_countable(plan) || batch.rows() == 0) return Answer();
  const ColumnHop& first = plan.hops[0];
  const std::string& b = plan.node_names[1];
  const Stage& stage = plan.stages[1];
  auto label = std::find_if(stage.begin(), stage.end(), [](const StagePredicate& p) {
    return p.kind == StagePredicate::Kind::HasLabel;
  });
  if (label == stage.end()) return Answer();
  const std::vector<uint64_t>& sources = batch.node_columns[0];
  const DistinctIds distinct = distinct_ids(sources);
  if (distinct.ids.size() != sources.size()) return Answer();
  // Counting reads every relationship of the label's members: worth it only
  // when the sources are many next to them.
  QF_ASSIGN_OR_RETURN(std::vector<uint64_t> members, read::label_node_ids(ctx, label->label));
  if (members.size() > 4 * sources.size()) return Answer();
  ColumnBatch targets;
  targets.node_columns.push_back(std::move(members));
  const std::vector<std::string> names{b};
  for (const StagePredicate& p : stage) QF_TRY(apply_stage_predicate(ctx, p, names, targets));
  const std::vector<uint64_t>& ends = targets.node_columns[0];

  // Per accepted end, how many relationships reach it from a source.
  algo::NeighbourCountOptions options;
  options.type = first.rel_type;
  options.incoming = !first.is_incoming;
  options.allowed_targets = distinct.ids;
  auto reaching = algo::batch_neighbour_counts(ctx.query.statement, ctx.txn, ends, options);
  if (!reaching) return std::unexpected(storage_error_message(std::move(reaching.error())));

  // A self-loop at an end that is also a source is a row of its own, so
  // the last hop does not count that relationship again.
  std::vector<uint64_t> looped;
  for (size_t i = 0; i < ends.size(); ++i) {
    const uint64_t e = ends[i];
    if ((*reaching)[i].first > 0 && std::binary_search(distinct.ids.begin(), distinct.ids.end(), e))
      looped.push_back(e);
  }
  QF_ASSIGN_OR_RETURN(auto loops, self_loops(ctx, looped, first.rel_type));

  // Columns: the source (only a self-loop row names it), the end, the first
  // hop's relationship (only on a self-loop row), and the rows' weights.
  constexpr uint64_t kNone = UINT64_MAX;
  ColumnBatch out;
  out.node_columns.resize(2);
  out.rel_columns.resize(1);
  std::unordered_map<uint64_t, uint64_t> loops_at;
  for (const auto& [n, rel] : loops) {
    loops_at[n] += 1;
    out.node_columns[0].push_back(n);
    out.node_columns[1].push_back(n);
    out.rel_columns[0].push_back(rel);
    out.weights.push_back(1);
  }
  for (size_t i = 0; i < ends.size(); ++i) {
    uint64_t w = (*reaching)[i].first;
    if (auto it = loops_at.find(ends[i]); it != loops_at.end()) w -= it->second;
    if (w == 0) continue;
    out.node_columns[0].push_back(kNone);
    out.node_columns[1].push_back(ends[i]);
    out.rel_columns[0].push_back(kNone);
    out.weights.push_back(w);
  }
  return Answer(std::move(out));
}

std::optional<TerminalPredicates> split_terminal_predicates(const Stage& stage,
                                                            const std::string& terminal) {
  TerminalPredicates out;
  for (const StagePredicate& p : stage) {
    for (const std::string& v : predicate_variables(p)) {
      if (v != terminal) return std::nullopt;
    }
    if (p.kind == StagePredicate::Kind::HasLabel) {
      out.labels.push_back(p.label);
    } else {
      out.comparisons.push_back(&p);
    }
  }
  return out;
}

namespace {

// Whether testing the predicate on a node the hop does not reach could
// raise an error the query would not raise.
bool may_fail(const StagePredicate& p) {
  if (p.kind != StagePredicate::Kind::Condition) return false;
  std::vector<std::string> params;
  if (!expr::never_fails(*p.condition, p.condition_right == nullptr, params)) return true;
  if (p.condition_right && !expr::never_fails(*p.condition_right, false, params)) return true;
  return !params.empty();
}

}  // namespace

std::expected<std::optional<std::vector<uint64_t>>, std::string> terminal_candidates(
    const PipelineContext& ctx, const std::vector<const StagePredicate*>& comparisons,
    const std::string& terminal, const std::vector<std::string>& labels,
    const std::vector<uint64_t>& sources, bool incoming) {
  using Candidates = std::optional<std::vector<uint64_t>>;
  if (std::any_of(comparisons.begin(), comparisons.end(),
                  [](const StagePredicate* p) { return may_fail(*p); })) {
    return Candidates{};
  }
  auto snapshot = csr::snapshot_for(ctx.query.statement, ctx.txn);
  if (!snapshot) return std::unexpected(storage_error_message(std::move(snapshot.error())));
  const csr::CsrSnapshot& s = **snapshot;
  // The candidates are the first label's members, or every node when the
  // terminal has no label.
  auto members = [&]() -> graph::Result<uint64_t> {
    if (labels.empty()) return s.node_count();
    if (ctx.txn) return stats::label_count_by_name(*ctx.graph.store, *ctx.txn, labels[0]);
    QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, ctx.graph.store->begin_read());
    return stats::label_count_by_name(*ctx.graph.store, txn, labels[0]);
  }();
  if (!members) return std::unexpected(storage_error_message(std::move(members.error())));
  const auto& offsets = incoming ? s.in().offsets : s.out_offsets;
  uint64_t scanned = 0;
  for (uint64_t id : sources) {
    auto it = s.positions.find(id);
    if (it == s.positions.end()) continue;
    scanned = saturating_add(scanned, offsets[it->second + 1] - offsets[it->second]);
  }
  // Reading the label pays off only when it costs no more than about twice
  // the relationships the count will scan.
  if (static_cast<int64_t>(scanned) >= 0 && *members > 2 * scanned) return Candidates{};
  ColumnBatch candidates;
  // Without a label every node of the snapshot is one: an end the count can
  // reach is one of them.
  if (labels.empty()) {
    candidates.node_columns.push_back(s.node_ids);
  } else {
    QF_ASSIGN_OR_RETURN(std::vector<uint64_t> ids, read::label_node_ids(ctx, labels[0]));
    candidates.node_columns.push_back(std::move(ids));
  }
  const std::vector<std::string> names{terminal};
  for (const StagePredicate* p : comparisons) {
    QF_TRY(apply_stage_predicate(ctx, *p, names, candidates));
  }
  return Candidates(std::move(candidates.node_columns[0]));
}

MaybeRecords collapse_hops_to_counts(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                     const ColumnBatch& batch,
                                     const std::vector<parser::ReturnItem>& items) {
  if (plan.mode != Mode::SimpleAggregation) {
    return std::unexpected("vectorized: collapse on a non-aggregate root");
  }
  if (plan.hops.empty()) return std::unexpected("vectorized: collapse with no final hop");
  if (batch.node_columns.empty()) {
    return std::unexpected("vectorized: collapse with no source column");
  }
  const std::vector<uint64_t>& frontier = batch.node_columns.back();
  const DistinctIds distinct = distinct_ids(frontier);
  Stage own_stage;
  QF_ASSIGN_OR_RETURN(std::optional<HopCounts> counts,
                      hop_counts(ctx, plan, last_hop(plan, own_stage), batch, distinct));

  QF_ASSIGN_OR_RETURN(std::optional<KeyColumns> keys, key_columns(ctx, plan, batch));
  if (!keys) return std::optional<Records>{};
  std::vector<size_t> group_first_row;
  std::vector<uint64_t> group_counts;
  std::unordered_map<uint64_t, size_t> table;
  // Group codes of a space not much larger than the rows index a plain
  // array instead of the hash table.
  constexpr uint32_t kNoGroup = UINT32_MAX;
  std::vector<uint32_t> dense;
  if (!keys->columns.empty()) {
    const uint64_t space =
        keys->multipliers[0] * std::max<uint64_t>(1, keys->columns[0].values.size());
    if (space / 4 <= frontier.size() && frontier.size() < kNoGroup) dense.assign(space, kNoGroup);
  }
  if (keys->columns.empty()) {
    group_first_row.push_back(0);
    group_counts.push_back(0);
  }
  const std::vector<uint64_t>& matches = counts->matches;
  const std::vector<uint64_t>& counted = plan.counted_property ? counts->counted : counts->matches;
  // A row an optional hop leaves unextended keeps its group: it adds 1 to
  // count(*) and 0 to a count of the hop's names.
  const bool optional = plan.hops.back().optional;
  const bool count_star = (*plan.aggregation->aggregations)[0].arg.is<Expr::CountStar>();
  auto override_at = counts->overrides.begin();
  for (size_t r = 0; r < frontier.size(); ++r) {
    uint64_t m = 0;
    uint64_t c = 0;
    if (counts->by_row) {
      std::tie(m, c) = (*counts->by_row)[r];
      if (!plan.counted_property) c = m;
    } else if (override_at != counts->overrides.end() && override_at->row == r) {
      m = override_at->matches;
      c = plan.counted_property ? override_at->counted : m;
      ++override_at;
    } else {
      const size_t s = distinct.positions[r];
      m = matches[s];
      c = counted[s];
    }
    if (m == 0) {
      if (!optional) continue;
      c = count_star ? 1 : 0;
    }
    size_t g = 0;
    if (!dense.empty()) {
      uint32_t& at = dense[row_code(*keys, r)];
      if (at == kNoGroup) {
        at = static_cast<uint32_t>(group_first_row.size());
        group_first_row.push_back(r);
        group_counts.push_back(0);
      }
      g = at;
    } else if (!keys->columns.empty()) {
      auto [it, fresh] = table.emplace(row_code(*keys, r), group_first_row.size());
      if (fresh) {
        group_first_row.push_back(r);
        group_counts.push_back(0);
      }
      g = it->second;
    }
    group_counts[g] += batch.weights.empty() ? c : c * batch.weights[r];
  }

  std::vector<size_t> chosen(group_counts.size());
  std::iota(chosen.begin(), chosen.end(), size_t{0});
  const std::string& output = (*plan.aggregation->aggregations)[0].name;
  if (plan.bound) {
    if (const auto direction = count_sort_direction(plan, output)) {
      const uint64_t wanted = saturating_add(plan.bound->first, plan.bound->second);
      if (auto some = read::top_k_with_ties(group_counts, wanted,
                                            *direction == SortDirection::Descending)) {
        chosen = std::move(*some);
      }
    }
  }
  QF_TRY(keep_counts_passing(ctx, plan, group_counts, chosen));
  MadeGroups made;
  made.first_rows.reserve(chosen.size());
  made.values.reserve(chosen.size());
  for (size_t g : chosen) {
    made.first_rows.push_back(group_first_row[g]);
    made.values.push_back(Value::integer(static_cast<int64_t>(group_counts[g])));
  }
  QF_ASSIGN_OR_RETURN(Records records,
                      finish_made_groups(ctx, plan, *keys, std::move(made), items));
  return std::optional<Records>(std::move(records));
}

std::expected<void, std::string> keep_unmatched_rows(const PipelineContext& ctx,
                                                     const ColumnPipelinePlan& plan, size_t h,
                                                     ColumnBatch& batch) {
  const ColumnHop& hop = plan.hops[h];
  const DistinctIds distinct = distinct_ids(batch.node_columns[hop.src_column]);
  const std::optional<std::string> no_property;
  const CountedHop counted{hop, hop.end_filters, plan.node_names[h + 1], no_property};
  QF_ASSIGN_OR_RETURN(std::optional<HopCounts> counts,
                      hop_counts(ctx, plan, counted, batch, distinct));
  std::vector<uint8_t> keep(batch.rows());
  for (size_t r = 0; r < keep.size(); ++r) {
    keep[r] = counts->matches[distinct.positions[r]] == 0 ? 1 : 0;
  }
  compact(batch, keep);
  batch.node_columns.emplace_back(batch.rows(), kNoEntity);
  if (plan.keep_rels) batch.rel_columns.emplace_back(batch.rows(), kNoEntity);
  return {};
}

}  // namespace quilfen::vectorized
