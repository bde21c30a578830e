/*
 * Answers counting queries from a graph snapshot without building a row for each matched path. The
 * path and degree leaves share a route: property predicates become sets of node ids, labels and id
 * sets become masks over snapshot positions, and the graph algorithms count under those masks. A
 * grouped degree then either keeps one row per node or folds nodes with equal property keys
 * together, and an optional count window cuts the groups before rows are built. Storage errors are
 * turned into text and passed up to the caller.
 */
#include "exec/read/counting_leaf.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/try.h"
#include "base/workers.h"
#include "binding/expr_text.h"
#include "columns/column_cache.h"
#include "exec/expr/value_model.h"
#include "exec/expr/var_map.h"
#include "exec/read/grouping.h"
#include "exec/read/leaf.h"
#include "graph/algo/degree.h"
#include "graph/algo/masks.h"
#include "graph/algo/triangles.h"
#include "graph/algo/two_hop_paths.h"
#include "graph/index/index.h"
#include "graph/snapshots.h"
#include "json/writer.h"

namespace quilfen::read {

using logical::LogicalPlan;
using logical::VertexCmp;
using logical::VertexPred;
using IdSet = std::unordered_set<uint64_t>;
using Mask = std::optional<algo::PositionMask>;

namespace {

// Gives store results the text error type used by the functions here, so that a store call can sit
// inside QF_ASSIGN_OR_RETURN.
template <class T>
std::expected<T, std::string> storage(graph::Result<T> r) {
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

// A count without grouping keys has exactly one row even when nothing matches, so callers pass 0
// here and do not return an empty list.
std::vector<Row> count_row(const PipelineContext& ctx, const std::string& output, uint64_t n) {
  Row r(ctx.layout);
  r.set(output, row::RowSlot(Value::uint(n)));
  return {std::move(r)};
}

// The snapshot holding every committed write.
std::expected<std::shared_ptr<const csr::CsrSnapshot>, std::string> fresh_snapshot(
    const PipelineContext& ctx) {
  return storage(csr::snapshot_for(ctx.query.statement, ctx.txn));
}

// The positions of the label's members, read in the statement's transaction.
std::expected<std::optional<algo::PositionMask>, std::string> label_mask(
    const PipelineContext& ctx, uint64_t n, const csr::CsrSnapshot& snap,
    std::optional<std::string_view> label) {
  return with_read_txn<std::optional<algo::PositionMask>>(ctx, [&](const lmdb::Txn& txn) {
    return algo::label_mask(n, *ctx.graph.store, txn, snap, label);
  });
}

// Type ids by name in one read transaction; none for a name never created.
std::expected<std::vector<std::optional<uint32_t>>, std::string> type_ids(
    const PipelineContext& ctx, const std::vector<std::optional<std::string>>& names,
    bool& unknown) {
  // Tells two cases apart that look the same in the result: an absent name leaves this false, a
  // name without an id sets it, and both give nullopt. Callers must test it before using the ids,
  // or an unknown type would be taken for no type restriction.
  unknown = false;
  return with_read_txn<std::vector<std::optional<uint32_t>>>(
      ctx, [&](const lmdb::Txn& txn) -> graph::Result<std::vector<std::optional<uint32_t>>> {
        std::vector<std::optional<uint32_t>> out;
        for (const auto& name : names) {
          if (!name) {
            out.push_back(std::nullopt);
            continue;
          }
          auto id = ctx.graph.store->type_id(txn, *name);
          if (!id) return std::unexpected(std::move(id.error()));
          if (!*id) unknown = true;
          out.push_back(*id);
        }
        return out;
      });
}

// The set of the first predicate intersected with each following one.
std::expected<IdSet, std::string> vertex_filter_set(const PipelineContext& ctx,
                                                    const std::string& label,
                                                    const std::vector<VertexPred>& preds) {
  // With no predicates the result is an empty set, which reads as "no vertex passes", so callers
  // skip the call when their list is empty.
  IdSet result;
  for (size_t i = 0; i < preds.size(); ++i) {
    QF_ASSIGN_OR_RETURN(IdSet next, path_count_filter_ids(ctx, label, preds[i]));
    if (i == 0) {
      result = std::move(next);
      continue;
    }
    // Walking the smaller set bounds the lookups: 10 ids against 5000 take 10 of them. On equal
    // sizes the two conditions still pick different sets, `result` as small and `next` as large.
    const IdSet& small = result.size() <= next.size() ? result : next;
    const IdSet& large = result.size() <= next.size() ? next : result;
    IdSet kept;
    for (uint64_t id : small) {
      if (large.contains(id)) kept.insert(id);
    }
    result = std::move(kept);
  }
  return result;
}

// An absent mask restricts nothing, so the first restriction is taken over whole and later ones
// narrow it. Both masks must cover the same snapshot positions, because `other` is indexed up to
// the size of `mask`.
void and_into(Mask& mask, algo::PositionMask other) {
  if (!mask) {
    mask = std::move(other);
    return;
  }
  for (size_t i = 0; i < mask->size(); ++i) (*mask)[i] &= other[i];
}

// --------------------------------------------------------------- path count

// ----------------------------------------------------------- grouped degree

struct Group {
  // Any member would do, since the members of a group share their key values.
  size_t representative = 0;  // index into the pairs
  uint64_t count = 0;
};

// Groups of the window: all when there is none or it covers every group.
void apply_window(std::vector<Group>& groups, const std::optional<logical::CountWindow>& w) {
  if (!w) return;
  // The window ranks bare counts. The indexes it returns address `groups` as well, because both
  // vectors keep the same order.
  std::vector<uint64_t> counts;
  counts.reserve(groups.size());
  for (const Group& g : groups) counts.push_back(g.count);
  std::optional<std::vector<size_t>> kept = top_k_with_ties(counts, w->bound, w->descending);
  if (!kept) return;
  std::vector<Group> out;
  out.reserve(kept->size());
  for (size_t i : *kept) out.push_back(groups[i]);
  groups = std::move(out);
}

// The number of decimal digits of v.
unsigned decimal_digits(uint64_t v) {
  // Starting at 1 gives 0 its single digit; 9 stays at 1, and 10 takes one division and gives 2.
  unsigned d = 1;
  for (; v >= 10; v /= 10) ++d;
  return d;
}

// The positions of ascending `ids` in the order of their decimal texts,
// which is the order of their group keys ("@n10" before "@n9"). Ids with the
// same number of digits lie together and in text order already, so those
// runs are merged: a text orders as its number scaled to 20 digits, the
// shorter text (a prefix) first on a tie.
std::vector<size_t> in_decimal_text_order(const std::vector<uint64_t>& ids) {
  using Scaled = unsigned __int128;
  // A half-open stretch [at, end) of ids with equal digit counts; `at` advances as the merge
  // consumes the run. `scale` is 10 to the power of 20 minus `digits`.
  struct Run {
    size_t at = 0;
    size_t end = 0;
    unsigned digits = 0;
    Scaled scale = 1;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < ids.size();) {
    Run run{i, i, decimal_digits(ids[i]), 1};
    // The largest uint64_t has 20 digits, so every scaled id stays below 10^20, which is too big
    // for 64 bits but fits in 128. For ids 9, 10 and 95 the scaled values are 9.0, 1.0 and 9.5
    // times 10^19, so the positions come out as 1, 0, 2.
    for (unsigned k = run.digits; k < 20; ++k) run.scale *= 10;
    while (run.end < ids.size() && decimal_digits(ids[run.end]) == run.digits) ++run.end;
    i = run.end;
    runs.push_back(run);
  }
  // Each run's next key; an empty run's is past every key.
  const Scaled kPast = ~Scaled{0};
  std::vector<Scaled> heads;
  for (const Run& r : runs) heads.push_back(r.scale * ids[r.at]);
  std::vector<size_t> out;
  out.reserve(ids.size());
  // Counting the output ends the merge before only exhausted runs are left, so a kPast head is not
  // chosen. Empty input skips the loop, which matters because `runs` is then empty too.
  while (out.size() < ids.size()) {
    // Runs are visited shortest first, so a tie keeps the shorter text.
    size_t best = 0;
    // Ascending ids form at most 20 runs, one per digit count, so a linear scan for the smallest
    // head is enough.
    for (size_t k = 1; k < runs.size(); ++k) {
      if (heads[k] < heads[best]) best = k;
    }
    Run& r = runs[best];
    out.push_back(r.at++);
    heads[best] = r.at == r.end ? kPast : r.scale * ids[r.at];
  }
  return out;
}

// Gives the ids allowed as counted ends. No value means that neither a scan nor a filter restricts
// them, while an empty list means that none is allowed. When both a scan and filters are present,
// the scan's ids are kept only if the filter set has them too.
std::expected<std::optional<std::vector<uint64_t>>, std::string> counted_ids(
    const PipelineContext& ctx, const LogicalPlan::GroupedDegree& op) {
  std::optional<std::vector<uint64_t>> leaf_ids;
  if (op.counted_leaf) {
    QF_ASSIGN_OR_RETURN(std::vector<Row> rows, eval_leaf(ctx, *op.counted_leaf));
    const std::string* var = nullptr;
    if (const auto* s = op.counted_leaf->as<LogicalPlan::NodeIndexScan>()) var = &s->variable;
    if (const auto* s = op.counted_leaf->as<LogicalPlan::NodeRangeScan>()) var = &s->variable;
    if (!var) return std::unexpected("grouped-degree counted leaf must be an index scan");
    leaf_ids.emplace();
    for (const Row& r : rows) {
      const row::RowSlot* slot = r.get(*var);
      // A row whose slot is missing or holds no node adds no id.
      if (const uint64_t* id = slot ? slot->node_id() : nullptr) leaf_ids->push_back(*id);
    }
  }
  if (op.counted_filters.empty()) return leaf_ids;
  // The predicates are looked up in an index by label and property, so they cannot be evaluated
  // without a label.
  if (!op.counted_label) return std::unexpected("grouped-degree counted filter requires a label");
  QF_ASSIGN_OR_RETURN(IdSet set, vertex_filter_set(ctx, *op.counted_label, op.counted_filters));
  // The set yields its ids in no particular order, which is enough because the caller only turns
  // them into a mask.
  if (!leaf_ids) return std::vector<uint64_t>(set.begin(), set.end());
  std::erase_if(*leaf_ids, [&](uint64_t id) { return !set.contains(id); });
  return leaf_ids;
}

}  // namespace

// Hands the whole pattern to the algorithm together with the statement, so no snapshot or mask is
// prepared here, unlike in the other leaves.
RowsOrError triangle_count_leaf(const PipelineContext& ctx, const LogicalPlan::TriangleCount& op) {
  algo::TrianglePattern pattern;
  for (int i = 0; i < 3; ++i) {
    pattern.types[i] = op.rel_types[i];
    pattern.labels[i] = op.labels[i];
  }
  QF_ASSIGN_OR_RETURN(uint64_t n, storage(algo::triangle_count(ctx.query.statement, pattern)));
  return count_row(ctx, op.output, n);
}

// Finds the nodes that satisfy one predicate in two stages. An index lookup by label and property
// proposes candidates, then their property values are read and compared with the wanted value. The
// second stage decides, so a candidate from the index is dropped when its value does not compare
// as asked.
std::expected<IdSet, std::string> path_count_filter_ids(const PipelineContext& ctx,
                                                        const std::string& label,
                                                        const VertexPred& pred) {
  expr::VarMap none;
  QF_ASSIGN_OR_RETURN(Value wanted, expr::eval(ctx.eval(), none, pred.value));
  IdSet out;
  // A comparison with null is never true, so this is an empty set that excludes all nodes, not a
  // missing filter.
  if (wanted.is_null()) return out;
  if (wanted.is_list() || wanted.is_map()) {
    return std::unexpected("unsupported property value type for path-count filter: " +
                           json::to_string(wanted));
  }
  std::optional<index::LookupValue> key = index::lookup_value_of(wanted);
  if (!key) return out;
  const graph::GraphStore& store = *ctx.graph.store;
  std::vector<uint64_t> candidates;
  if (pred.cmp == VertexCmp::Eq) {
    QF_ASSIGN_OR_RETURN(
        candidates, with_read_txn<std::vector<uint64_t>>(ctx, [&](const lmdb::Txn& txn) {
          return index::lookup_nodes_by_property_in_txn(store, txn, label, pred.property, *key);
        }));
  } else if (pred.cmp == VertexCmp::Lt || pred.cmp == VertexCmp::Le) {
    // The wanted value is the upper bound here and the lower bound in the branch below. The two
    // flags say whether the lower and upper ends are inclusive: `< 5` passes true and false, `<=
    // 5` passes true and true. The flag for the unbounded end is simply true.
    QF_ASSIGN_OR_RETURN(candidates, range_candidates(ctx, label, pred.property, std::nullopt, key,
                                                     true, pred.cmp == VertexCmp::Le));
  } else {
    QF_ASSIGN_OR_RETURN(candidates, range_candidates(ctx, label, pred.property, key, std::nullopt,
                                                     pred.cmp == VertexCmp::Ge, true));
  }
  QF_ASSIGN_OR_RETURN(auto pairs, property_pairs(ctx, candidates, pred.property));
  for (const auto& [id, v] : pairs) {
    bool keep = false;
    // The order tests accept exact results of -1, 0 and 1, so any other result fails all four of
    // them. Equality is decided by its own function and not by `c == 0`.
    int c = key_values_compare(v, wanted);
    switch (pred.cmp) {
      case VertexCmp::Eq: keep = key_values_equal(v, wanted); break;
      case VertexCmp::Lt: keep = c == -1; break;
      case VertexCmp::Le: keep = c == -1 || c == 0; break;
      case VertexCmp::Gt: keep = c == 1; break;
      case VertexCmp::Ge: keep = c == 0 || c == 1; break;
    }
    if (keep) out.insert(id);
  }
  return out;
}

// Counts paths of one or two hops; the plan must hold one or two relationship types, because the
// code below treats two vertices specially and otherwise reads three masks and two types. Filters
// and labels are first gathered per vertex, then merged into one mask per vertex.
RowsOrError path_count_leaf(const PipelineContext& ctx, const LogicalPlan::PathCount& op) {
  const size_t vertices = op.rel_types.size() + 1;
  // No set means the vertex is unfiltered; an empty set means that nothing can match there.
  std::vector<std::optional<IdSet>> filter_sets(vertices);
  for (size_t i = 0; i < op.vertex_filters.size() && i < vertices; ++i) {
    if (op.vertex_filters[i].empty()) continue;
    if (i >= op.labels.size() || !op.labels[i]) {
      return std::unexpected("path-count vertex filter requires a label");
    }
    QF_ASSIGN_OR_RETURN(IdSet set, vertex_filter_set(ctx, *op.labels[i], op.vertex_filters[i]));
    filter_sets[i] = std::move(set);
  }
  bool unknown = false;
  QF_ASSIGN_OR_RETURN(auto types, type_ids(ctx, op.rel_types, unknown));
  // No relationship can have a type that was never created, so the answer is known before a
  // snapshot is needed.
  if (unknown) return count_row(ctx, op.output, 0);
  QF_ASSIGN_OR_RETURN(auto snap, fresh_snapshot(ctx));
  const uint64_t n = snap->node_count();
  if (n == 0) return count_row(ctx, op.output, 0);

  std::vector<Mask> masks(vertices);
  // Labels often repeat along a path. For (:A)-->(:A)-->(:B) the members of A are read once and
  // serve masks 0 and 1.
  std::map<std::string, algo::PositionMask> by_label;
  for (size_t i = 0; i < vertices && i < op.labels.size(); ++i) {
    if (!op.labels[i]) continue;
    auto it = by_label.find(*op.labels[i]);
    if (it == by_label.end()) {
      QF_ASSIGN_OR_RETURN(Mask m, label_mask(ctx, n, *snap, std::string_view(*op.labels[i])));
      it = by_label.emplace(*op.labels[i], std::move(*m)).first;
    }
    masks[i] = it->second;
  }
  for (size_t i = 0; i < vertices; ++i) {
    if (!filter_sets[i]) continue;
    std::vector<uint64_t> ids(filter_sets[i]->begin(), filter_sets[i]->end());
    // Filter sets hold node ids while masks are indexed by snapshot position, so the ids are
    // translated before the two are combined.
    and_into(masks[i], algo::id_mask(*snap, ids));
  }

  if (vertices == 2)
    return count_row(ctx, op.output,
                     algo::count_one_hop_paths(*snap, types[0], masks[0], masks[1], op.ends_apart));
  algo::PathMasks path_masks{masks[0], masks[1], masks[2]};
  uint64_t total = n + snap->edge_count();
  // Unsigned addition wraps, so a sum below `n` reveals an overflow. The clamp keeps such a graph
  // on the large side of the threshold.
  if (total < n) total = UINT64_MAX;
  uint64_t workers = 1;
  if (total >= algo::kParallelPathThreshold) {
    workers = std::min<uint64_t>(ctx.query.statement.threads(), algo::kMaxPathWorkers);
  }
  uint64_t count = 0;
  // Also false for a thread budget of 0 or 1, which then takes the sequential branch.
  if (workers > 1) {
    // Rounds up so that the chunks cover every position: 10 nodes and 4 workers give chunks of 3,
    // enough for 12, where rounding down to 2 would reach only 8.
    uint64_t chunk = (n + workers - 1) / workers;
    QF_ASSIGN_OR_RETURN(
        count, storage(algo::count_paths_parallel(workers, chunk, n, types[0], types[1], *snap,
                                                  path_masks, op.ends_apart)));
  } else {
    count = algo::count_paths_range(types[0], types[1], *snap, path_masks, 0, n, op.ends_apart);
  }
  return count_row(ctx, op.output, count);
}

namespace {

// The rows of a grouped degree keyed by the grouping node or its id (other
// keys its properties): one per (node id, count) pair, ascending by id.
RowsOrError per_node_groups(const PipelineContext& ctx, const LogicalPlan::GroupedDegree& op,
                            const std::vector<std::pair<uint64_t, uint64_t>>& pairs) {
  // Entry i of both vectors describes the same group, so whatever trims or reorders one must do
  // the same to the other.
  std::vector<uint64_t> kept_ids;
  std::vector<uint64_t> counts;
  kept_ids.reserve(pairs.size());
  counts.reserve(pairs.size());
  for (const auto& [id, count] : pairs) {
    kept_ids.push_back(id);
    counts.push_back(count);
  }
  // Cutting before the keys are gathered means properties are read for kept nodes only, and the
  // column codes then line up with the trimmed ids. The text ordering below expects ascending ids,
  // so this step relies on the kept indexes being in rising order.
  if (op.count_window) {
    if (auto kept = top_k_with_ties(counts, op.count_window->bound, op.count_window->descending)) {
      std::vector<uint64_t> ids;
      std::vector<uint64_t> window_counts;
      for (size_t i : *kept) {
        ids.push_back(kept_ids[i]);
        window_counts.push_back(counts[i]);
      }
      kept_ids = std::move(ids);
      counts = std::move(window_counts);
    }
  }
  // Each key's slot, found once: a node, its id, or a property gathered
  // for the kept nodes.
  enum class Kind : uint8_t { Node, Id, Property };
  // How one output column is filled. `slot` is empty when there is no layout or the layout lacks
  // the name, and binding then goes by name. `column` is gathered for Property keys only.
  struct Key {
    Kind kind = Kind::Node;
    std::string name;
    std::optional<size_t> slot;
    columns::GatheredColumn column;
  };
  std::vector<Key> keys;
  for (const logical::ProjectionItem& item : op.group_by) {
    Key k;
    const auto* prop = item.expr.as<parser::Expr::Prop>();
    // An expression that is not a Prop becomes Id without a look at what it is, so such a key must
    // be an id read of the grouping node.
    k.kind = !prop ? Kind::Id : prop->key.empty() ? Kind::Node : Kind::Property;
    k.name = item.name              ? *item.name
             : k.kind == Kind::Node ? prop->variable
                                    : binding::expr_to_text(item.expr);
    if (k.kind == Kind::Property) {
      QF_ASSIGN_OR_RETURN(
          k.column, storage(columns::ColumnCache::gather(ctx.graph, ctx.txn, kept_ids, prop->key,
                                                         ctx.query.statement.interrupt())));
    }
    keys.push_back(std::move(k));
  }
  // The count travels as the last key to share the name and slot handling. The key loop further
  // down stops one short of it, so its Id kind is not acted on.
  Key output{Kind::Id, op.output, std::nullopt, {}};
  keys.push_back(std::move(output));
  for (Key& k : keys) k.slot = ctx.layout ? ctx.layout->find(k.name) : std::nullopt;
  // Taken once `keys` has stopped growing, because another push_back could invalidate the
  // reference.
  const Key& count_key = keys.back();
  // The window of layout slots the keys fill, made once per row.
  std::optional<std::pair<size_t, size_t>> window;
  for (const Key& k : keys) {
    if (!k.slot) continue;
    // A half-open range, so the upper end is slot + 1: slots 5, 2 and 3 give {2, 6}. It can span
    // slots that none of the keys fills, such as 4 here.
    window =
        window ? std::pair{std::min(window->first, *k.slot), std::max(window->second, *k.slot + 1)}
               : std::pair{*k.slot, *k.slot + 1};
  }
  auto bind = [](Row& r, const Key& k, row::RowSlot slot) {
    if (k.slot) {
      r.set_slot(*k.slot, std::move(slot));
    } else {
      r.set(k.name, std::move(slot));
    }
  };
  std::vector<Row> out;
  out.reserve(kept_ids.size());
  // `i` indexes the ids, the counts and the column codes alike; only the order in which rows are
  // emitted changes.
  for (size_t i : in_decimal_text_order(kept_ids)) {
    Row r(ctx.layout);
    if (window) r.clear_to(window->first, window->second);
    for (size_t c = 0; c + 1 < keys.size(); ++c) {
      const Key& k = keys[c];
      switch (k.kind) {
        case Kind::Node: bind(r, k, row::RowSlot::node(kept_ids[i])); break;
        case Kind::Id: bind(r, k, row::RowSlot(Value::uint(kept_ids[i]))); break;
        case Kind::Property:
          // The code of node i selects an entry in the column's value dictionary. The value is
          // copied, since several nodes may share one entry.
          bind(r, k, row::RowSlot(Value(k.column.values[k.column.codes[i]])));
          break;
      }
    }
    bind(r, count_key, row::RowSlot(Value::uint(counts[i])));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Counts relationship ends per grouping node, then builds the groups. `touched` decides which
// nodes take part and `degrees` how much each contributes, so a node can be present with a count
// of 0. Nodes keyed by themselves or their ids go to per_node_groups; purely property-based keys
// are merged here.
RowsOrError grouped_degree_leaf(const PipelineContext& ctx, const LogicalPlan::GroupedDegree& op) {
  QF_ASSIGN_OR_RETURN(auto ids, counted_ids(ctx, op));
  QF_ASSIGN_OR_RETURN(auto snap, fresh_snapshot(ctx));
  const uint64_t n = snap->node_count();
  std::vector<Row> out;
  // With grouping keys, no input means no groups, so the result has no rows where an ungrouped
  // count would return a 0.
  if (n == 0) return out;
  bool unknown = false;
  QF_ASSIGN_OR_RETURN(auto types, type_ids(ctx, {op.rel_type}, unknown));
  if (unknown) return out;
  const std::optional<uint32_t> type = types[0];

  QF_ASSIGN_OR_RETURN(Mask group_mask, label_mask(ctx, n, *snap, op.group_label));
  Mask counted_mask;
  // The same label on both ends needs only one read of its members.
  if (op.counted_label && op.counted_label == op.group_label) {
    counted_mask = group_mask;
  } else {
    QF_ASSIGN_OR_RETURN(counted_mask, label_mask(ctx, n, *snap, op.counted_label));
  }
  // An empty id list still applies and then admits no counted end; only a missing list leaves the
  // mask as it is.
  if (ids) and_into(counted_mask, algo::id_mask(*snap, *ids));

  const algo::GroupBy by = op.group_is_dst ? algo::GroupBy::Target : algo::GroupBy::Source;
  std::vector<uint8_t> touched(n, 0);
  std::vector<uint64_t> degrees(n, 0);
  algo::grouped_degree(*snap, n, type, by, group_mask, counted_mask, touched, degrees);
  if (op.counted_nonnull_prop) {
    // The counted ends that counted; only those with a value count again.
    std::vector<uint8_t> marked(n, 0);
    algo::mark_counted_ends(*snap, n, type, by, group_mask, counted_mask, marked);
    QF_ASSIGN_OR_RETURN(auto nonnull,
                        storage(columns::ColumnCache::filter_mask_nonnull(
                            ctx.graph, ctx.txn, *snap, marked, *op.counted_nonnull_prop,
                            ctx.query.statement.interrupt())));
    if (nonnull) {
      // Counting restarts from zero under the narrower mask, while `touched` keeps its marks from
      // the first pass. A node whose counted ends all lack the property therefore stays a group,
      // with count 0. Without a `nonnull` mask the first counts stand.
      std::fill(degrees.begin(), degrees.end(), 0);
      algo::grouped_degree_masked(*snap, n, type, by, group_mask, counted_mask, *nonnull, degrees);
    }
  }

  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  for (uint32_t p = 0; p < n; ++p) {
    // Snapshot positions turn into node ids here. The pairs follow the order of `node_ids`, which
    // per_node_groups needs to be ascending.
    if (touched[p]) pairs.emplace_back(snap->node_ids[p], degrees[p]);
  }
  if (pairs.empty()) return out;

  // Keyed by the node or its id, every node is a group of its own, and the
  // groups come out in the order of the nodes' key texts.
  if (std::any_of(op.group_by.begin(), op.group_by.end(), [](const logical::ProjectionItem& k) {
        const auto* prop = k.expr.as<parser::Expr::Prop>();
        return !prop || prop->key.empty();
      })) {
    return per_node_groups(ctx, op, pairs);
  }
  std::vector<uint64_t> pair_ids;
  for (const auto& [id, d] : pairs) pair_ids.push_back(id);
  std::vector<columns::GatheredColumn> columns;
  std::vector<std::string> names;
  for (const logical::ProjectionItem& key : op.group_by) {
    const auto* prop = key.expr.as<parser::Expr::Prop>();
    if (!prop) return std::unexpected("grouped-degree group key must be a property read");
    QF_ASSIGN_OR_RETURN(
        auto column, storage(columns::ColumnCache::gather(ctx.graph, ctx.txn, pair_ids, prop->key,
                                                          ctx.query.statement.interrupt())));
    columns.push_back(std::move(column));
    names.push_back(key.name ? *key.name : binding::expr_to_text(key.expr));
  }
  // The grouping below compares codes, not values, so equal values in a column must share one code
  // before it starts.
  normalize_group_dictionaries(columns);

  // Group numbers by (group so far, code), in order of first appearance.
  std::vector<size_t> group_of(pairs.size(), 0);
  // Each column splits the groups found so far. Codes 0, 1, 0 in the first column give groups 0,
  // 1, 0; codes 5, 5, 6 in the second then form the pairs (0,5), (1,5), (0,6) and give groups 0,
  // 1, 2. Without columns, all pairs stay in group 0.
  for (const columns::GatheredColumn& column : columns) {
    std::map<std::pair<size_t, uint32_t>, size_t> numbers;
    for (size_t i = 0; i < pairs.size(); ++i) {
      // The size is taken before the insertion, so a new pair gets the next free number and a
      // known pair keeps its old one.
      auto [it, fresh] = numbers.try_emplace({group_of[i], column.codes[i]}, numbers.size());
      group_of[i] = it->second;
    }
  }
  std::vector<Group> groups;
  for (size_t i = 0; i < pairs.size(); ++i) {
    // SIZE_MAX marks a group that has no member yet, because 0 is a valid index. The first pair to
    // arrive becomes the representative.
    if (group_of[i] >= groups.size()) groups.resize(group_of[i] + 1, Group{SIZE_MAX, 0});
    Group& g = groups[group_of[i]];
    if (g.representative == SIZE_MAX) g.representative = i;
    g.count += pairs[i].second;
  }
  // Runs after the sums are complete, since the window ranks whole groups and not the single nodes
  // in them.
  apply_window(groups, op.count_window);

  std::vector<KeyedRow> keyed;
  for (const Group& g : groups) {
    Row r(ctx.layout);
    for (size_t c = 0; c < columns.size(); ++c) {
      const Value& v = columns[c].values[columns[c].codes[g.representative]];
      r.set(names[c], row::RowSlot(Value(v)));
    }
    r.set(op.output, row::RowSlot(Value::uint(g.count)));
    // The sort key is built from the columns and not from the row, so moving the row in the same
    // call does not affect it.
    keyed.emplace_back(std::move(r), group_key_text(columns, g.representative));
  }
  return rows_in_key_order(std::move(keyed));
}

}  // namespace quilfen::read
