#include "exec/vectorized/batch.h"

#include <algorithm>
#include <unordered_map>

#include "base/interrupt.h"
#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/expr/prepared.h"
#include "exec/read/expansion.h"
#include "exec/read/leaf.h"
#include "exec/read/trails.h"
#include "exec/vectorized/distinct.h"
#include "exec/vectorized/predicates.h"
#include "graph/one_hop_traversal.h"
#include "graph/snapshots.h"

namespace quilfen::vectorized {
namespace {

template <class Column>
void compact_column(Column& column, const std::vector<uint8_t>& keep) {
  size_t out = 0;
  for (size_t i = 0; i < column.size(); ++i) {
    if (keep[i]) column[out++] = column[i];
  }
  column.resize(out);
}

template <class Column>
Column permuted(const Column& column, const std::vector<uint32_t>& order) {
  Column out;
  out.reserve(order.size());
  for (uint32_t i : order) out.push_back(column[i]);
  return out;
}

// Whether the row's relationship columns listed in `with` hold `rel`.
bool reuses(const ColumnBatch& batch, const std::vector<size_t>& with, size_t row, uint64_t rel) {
  for (size_t c : with) {
    if (batch.rel_columns[c][row] == rel) return true;
  }
  return false;
}

using RowRanges = std::vector<std::pair<size_t, size_t>>;

// Expansion without a uniqueness test: the output size is known up front,
// so every column is filled in one pass of its own. Row r grows into the
// hops [first, second) of row_ranges[r]; hop t ends at node_at(t) through
// relationship rel_at(t) (places in a list of triples, or in the arrays of
// the adjacency snapshot).
template <class NodeAt, class RelAt>
void expand_rows(const ColumnBatch& in, const RowRanges& row_ranges, bool keep_rels, NodeAt node_at,
                 RelAt rel_at, ColumnBatch& out) {
  size_t total = 0;
  for (const auto& [first, second] : row_ranges) total += second - first;
  // Columns are reserved and appended to, never zero-filled first.
  auto repeat = [&](const std::vector<uint64_t>& column) {
    std::vector<uint64_t> grown;
    grown.reserve(total);
    for (size_t r = 0; r < row_ranges.size(); ++r) {
      grown.insert(grown.end(), row_ranges[r].second - row_ranges[r].first, column[r]);
    }
    return grown;
  };
  auto last = [&](auto field) {
    std::vector<uint64_t> grown;
    grown.reserve(total);
    for (const auto& [first, second] : row_ranges) {
      for (size_t t = first; t < second; ++t) grown.push_back(field(t));
    }
    return grown;
  };
  out.node_columns.reserve(in.node_columns.size() + 1);
  for (const auto& c : in.node_columns) out.node_columns.push_back(repeat(c));
  out.node_columns.push_back(last(node_at));
  if (!keep_rels) return;
  out.rel_columns.reserve(in.rel_columns.size() + 1);
  for (const auto& c : in.rel_columns) out.rel_columns.push_back(repeat(c));
  out.rel_columns.push_back(last(rel_at));
}

// The grown batch: row o repeats input row rows[o] and adds its new node
// (and relationship, when kept) ends[o] (rels[o]).
void grow_rows(const ColumnBatch& in, const std::vector<size_t>& rows, std::vector<uint64_t> ends,
               std::vector<uint64_t> rels, bool keep_rels, ColumnBatch& out) {
  auto gather = [&](const std::vector<uint64_t>& column) {
    std::vector<uint64_t> grown(rows.size());
    for (size_t o = 0; o < rows.size(); ++o) grown[o] = column[rows[o]];
    return grown;
  };
  for (const auto& c : in.node_columns) out.node_columns.push_back(gather(c));
  out.node_columns.push_back(std::move(ends));
  if (!keep_rels) return;
  for (const auto& c : in.rel_columns) out.rel_columns.push_back(gather(c));
  out.rel_columns.push_back(std::move(rels));
}

// Expansion that drops the rows reusing a relationship of an earlier hop,
// and of an optional hop, which keeps a row it extends to nothing: the
// surviving (row, pair) positions first, then every column from them.
void expand_rows_unique(const ColumnBatch& in, const std::vector<read::Triple>& triples,
                        const RowRanges& row_ranges, const ColumnHop& hop, bool keep_rels,
                        ColumnBatch& out) {
  std::vector<size_t> rows;
  std::vector<uint64_t> ends, rels;
  auto add = [&](size_t r, uint64_t rel, uint64_t end) {
    rows.push_back(r);
    ends.push_back(end);
    if (keep_rels) rels.push_back(rel);
  };
  for (size_t r = 0; r < row_ranges.size(); ++r) {
    const size_t before = rows.size();
    for (size_t t = row_ranges[r].first; t < row_ranges[r].second; ++t) {
      if (reuses(in, hop.unique_with, r, std::get<1>(triples[t]))) continue;
      add(r, std::get<1>(triples[t]), std::get<2>(triples[t]));
    }
    if (hop.optional && rows.size() == before) add(r, kNoEntity, kNoEntity);
  }
  grow_rows(in, rows, std::move(ends), std::move(rels), keep_rels, out);
}

// Drops the triples whose neighbour fails the filters.
std::expected<void, std::string> filter_neighbours(
    const PipelineContext& ctx, const ColumnHop& hop,
    const std::vector<const StagePredicate*>& dst_filters, std::vector<read::Triple>& triples) {
  if (dst_filters.empty() || triples.empty()) return {};
  std::vector<uint64_t> ends(triples.size());
  for (size_t i = 0; i < triples.size(); ++i) ends[i] = std::get<2>(triples[i]);
  QF_ASSIGN_OR_RETURN(std::vector<uint8_t> keep, node_keep_mask(ctx, dst_filters, hop.dst, ends));
  size_t out = 0;
  for (size_t i = 0; i < triples.size(); ++i) {
    if (keep[i]) triples[out++] = triples[i];
  }
  triples.resize(out);
  return {};
}

// Marks each step of the tree whose trail uses a relationship the row bound
// in one of the `with` columns: its own relationship is one, or the step it
// extends is marked (which comes before it). One pass over the tree per
// row, rather than one climb per trail, keeps a deep tree linear.
void mark_reused(const ColumnBatch& batch, const std::vector<size_t>& with, size_t row,
                 const read::TrailTree& tree, std::vector<uint8_t>& reused) {
  reused.assign(tree.steps.size(), 0);
  for (uint32_t at = 1; at < tree.steps.size(); ++at) {
    const read::TrailTree::Step& step = tree.steps[at];
    reused[at] = reused[step.parent] || reuses(batch, with, row, step.rel);
  }
}

// A variable-length hop: the trails of every distinct source are walked
// once; each row then takes its source's trails of an accepted length whose
// end passes the filters and that avoid the row's earlier relationships, in
// the row pipeline's trail order (an optional hop keeps a row without one
// once). The relationship column holds kNoEntity.
std::expected<bool, std::string> expand_var_hop(
    const PipelineContext& ctx, ColumnBatch& batch, const ColumnHop& hop, bool keep_rels,
    const std::vector<const StagePredicate*>& dst_filters) {
  const std::vector<uint64_t>& frontier = batch.node_columns[hop.src_column];
  const DistinctIds distinct = distinct_ids(frontier);
  const std::vector<uint64_t>& sources = distinct.ids;
  QF_ASSIGN_OR_RETURN(const read::NeighbourMap map,
                      read::fetch_reachable(ctx, sources, *hop.var_length));
  // Per source, its tree and its candidate steps (offsets into `steps`).
  std::vector<read::TrailTree> trees;
  trees.reserve(sources.size());
  std::vector<uint32_t> steps;
  std::vector<uint64_t> ends;
  std::vector<size_t> begins{0};
  uint64_t walked = 0;
  for (uint64_t s : sources) {
    QF_ASSIGN_OR_RETURN(
        read::TrailTree walked_tree,
        read::walk_trails(map, s, hop.var_length->max_hops, ctx.query.statement.interrupt()));
    trees.push_back(std::move(walked_tree));
    const read::TrailTree& tree = trees.back();
    walked += tree.steps.size();
    if (walked > kMaxVarLengthRows) return false;
    for (uint32_t at = 0; at < tree.steps.size(); ++at) {
      if (tree.steps[at].depth < hop.var_length->min_hops) continue;
      steps.push_back(at);
      ends.push_back(tree.steps[at].end);
    }
    begins.push_back(steps.size());
  }
  std::vector<uint8_t> pass(steps.size(), 1);
  if (!dst_filters.empty() && !ends.empty()) {
    QF_ASSIGN_OR_RETURN(pass, node_keep_mask(ctx, dst_filters, hop.dst, ends));
  }
  // Trails multiply fast: a batch that would outgrow the bound is left to
  // the row pipeline, which streams it.
  uint64_t bound = 0;
  for (size_t r = 0; r < frontier.size(); ++r) {
    const size_t s = distinct.positions[r];
    bound += begins[s + 1] - begins[s];
  }
  if (bound > kMaxVarLengthRows) return false;
  std::vector<size_t> rows;
  std::vector<uint64_t> out_ends;
  std::vector<uint8_t> reused;  // per step of the row's tree
  for (size_t r = 0; r < frontier.size(); ++r) {
    const size_t s = distinct.positions[r];
    const size_t before = rows.size();
    const bool unique = !hop.unique_with.empty();
    if (unique) mark_reused(batch, hop.unique_with, r, trees[s], reused);
    for (size_t k = begins[s]; k < begins[s + 1]; ++k) {
      if (!pass[k]) continue;
      if (unique && reused[steps[k]]) continue;
      rows.push_back(r);
      out_ends.push_back(ends[k]);
    }
    if (hop.optional && rows.size() == before) {
      rows.push_back(r);
      out_ends.push_back(kNoEntity);
    }
  }
  std::vector<uint64_t> rels(keep_rels ? rows.size() : 0, kNoEntity);
  ColumnBatch out;
  grow_rows(batch, rows, std::move(out_ends), std::move(rels), keep_rels, out);
  batch = std::move(out);
  return true;
}

}  // namespace

std::string storage_error_message(graph::GraphError error) {
  if (error.kind() == graph::GraphError::Kind::NodeNotFound) {
    return expr::node_not_found_error(error.id());
  }
  if (error.kind() == graph::GraphError::Kind::EdgeNotFound) {
    return expr::edge_not_found_error(error.id());
  }
  return error.to_string();
}

std::expected<std::optional<std::vector<uint64_t>>, std::string> leaf_ids(
    const PipelineContext& ctx, const LogicalPlan& leaf, const std::string& variable) {
  if (const auto* scan = leaf.as<LogicalPlan::LabelScan>()) {
    if (scan->label) return read::label_node_ids(ctx, *scan->label);
    return read::scan_node_ids(ctx);
  }
  QF_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> indexed,
                      read::index_leaf_ids(ctx, leaf));
  if (indexed) return indexed;
  QF_ASSIGN_OR_RETURN(std::vector<read::Row> rows, read::eval_leaf(ctx, leaf));
  std::vector<uint64_t> ids;
  ids.reserve(rows.size());
  for (const read::Row& r : rows) {
    const row::RowSlot* slot = r.get(variable);
    const uint64_t* id = slot ? slot->node_id() : nullptr;
    if (!id) return std::optional<std::vector<uint64_t>>{};
    ids.push_back(*id);
  }
  return ids;
}

namespace {

// The hop read straight from the adjacency snapshot into the batch's
// columns, with no list of (source, relationship, node) triples between:
// where the statement only reads, the hop goes one way over one type or
// any and keeps every row it makes, and the lookup would read the snapshot
// (traversal::reads_stored_lists). The rows and their order are the
// lookup's. False, the batch unchanged, anywhere else.
std::expected<bool, std::string> expand_from_snapshot(const PipelineContext& ctx,
                                                      ColumnBatch& batch, const ColumnHop& hop,
                                                      bool keep_rels, const DistinctIds& sources) {
  const lmdb::ReadTxn* txn = lmdb::as_read(ctx.txn);
  if (txn == nullptr || hop.undirected || hop.optional || !hop.unique_with.empty() ||
      sources.ids.empty() || (hop.rel_type && hop.rel_type->find('|') != std::string::npos) ||
      traversal::reads_stored_lists(ctx.graph, ctx.txn, sources.ids.size())) {
    return false;
  }
  std::optional<uint32_t> type;
  if (hop.rel_type) {
    auto id = ctx.graph.store->type_id(*txn, *hop.rel_type);
    if (!id) return std::unexpected(id.error().to_string());
    if (!*id) return false;  // a type the catalog does not know: no rows
    type = **id;
  }
  ctx.counters().neighbour_lookups.fetch_add(1, std::memory_order_relaxed);
  auto snapshot = csr::snapshot_for_read(ctx.query.statement, *txn);
  if (!snapshot) return std::unexpected(snapshot.error().to_string());
  const csr::CsrSnapshot& s = **snapshot;
  const traversal::SnapshotHops hops = traversal::snapshot_hops(
      s, sources.ids, type,
      hop.is_incoming ? graph::Direction::Incoming : graph::Direction::Outgoing);
  const std::vector<uint64_t>& frontier = batch.node_columns[hop.src_column];
  RowRanges row_ranges(frontier.size());
  for (size_t r = 0; r < frontier.size(); ++r) row_ranges[r] = hops.ranges[sources.positions[r]];
  const std::vector<uint32_t>& others = *hops.others;
  const std::vector<uint64_t>& rel_ids = *hops.rel_ids;
  ColumnBatch out;
  expand_rows(
      batch, row_ranges, keep_rels, [&](size_t j) { return s.node_ids[others[j]]; },
      [&](size_t j) { return rel_ids[j]; }, out);
  batch = std::move(out);
  return true;
}

}  // namespace

std::expected<bool, std::string> expand_hop(const PipelineContext& ctx, ColumnBatch& batch,
                                            const ColumnHop& hop, bool keep_rels,
                                            const std::vector<const StagePredicate*>& dst_filters) {
  if (hop.var_length) return expand_var_hop(ctx, batch, hop, keep_rels, dst_filters);
  const std::vector<uint64_t>& frontier = batch.node_columns[hop.src_column];
  const DistinctIds sources = distinct_ids(frontier);
  if (dst_filters.empty()) {
    QF_ASSIGN_OR_RETURN(const bool grown,
                        expand_from_snapshot(ctx, batch, hop, keep_rels, sources));
    if (grown) return true;
  }
  QF_ASSIGN_OR_RETURN(
      std::vector<read::Triple> triples,
      read::neighbors_for_types(ctx, sources.ids, hop.rel_type, hop.is_incoming ? 1 : 0));
  if (hop.undirected) {
    // The incoming relationships after the outgoing ones, a self-loop once
    // (as the row pipeline matches it).
    QF_ASSIGN_OR_RETURN(std::vector<read::Triple> incoming,
                        read::neighbors_for_types(ctx, sources.ids, hop.rel_type, 1));
    for (const read::Triple& t : incoming) {
      if (std::get<0>(t) != std::get<2>(t)) triples.push_back(t);
    }
  }
  QF_TRY(filter_neighbours(ctx, hop, dst_filters, triples));
  auto by_source = [](const read::Triple& a, const read::Triple& b) {
    return std::get<0>(a) < std::get<0>(b);
  };
  // The lookup answers in source order already; sort only when it did not.
  if (!std::is_sorted(triples.begin(), triples.end(), by_source)) {
    std::stable_sort(triples.begin(), triples.end(), by_source);
  }
  // Per distinct source, the positions [first, second) of its pairs in
  // `triples` (both lists ascend by source).
  RowRanges ranges(sources.ids.size(), {0, 0});
  for (size_t i = 0, s = 0; i < triples.size();) {
    size_t j = i;
    while (j < triples.size() && std::get<0>(triples[j]) == std::get<0>(triples[i])) ++j;
    while (s < sources.ids.size() && sources.ids[s] < std::get<0>(triples[i])) ++s;
    if (s < sources.ids.size() && sources.ids[s] == std::get<0>(triples[i])) ranges[s] = {i, j};
    i = j;
  }
  RowRanges row_ranges(frontier.size());
  for (size_t r = 0; r < frontier.size(); ++r) row_ranges[r] = ranges[sources.positions[r]];
  ColumnBatch out;
  if (hop.unique_with.empty() && !hop.optional) {
    expand_rows(
        batch, row_ranges, keep_rels, [&](size_t t) { return std::get<2>(triples[t]); },
        [&](size_t t) { return std::get<1>(triples[t]); }, out);
  } else {
    expand_rows_unique(batch, triples, row_ranges, hop, keep_rels, out);
  }
  batch = std::move(out);
  return true;
}

void compact(ColumnBatch& batch, const std::vector<uint8_t>& keep) {
  for (auto& c : batch.node_columns) compact_column(c, keep);
  for (auto& c : batch.rel_columns) compact_column(c, keep);
  if (!batch.weights.empty()) compact_column(batch.weights, keep);
}

void permute_columns(ColumnBatch& batch, const std::vector<uint32_t>& order) {
  for (auto& c : batch.node_columns) c = permuted(c, order);
  for (auto& c : batch.rel_columns) c = permuted(c, order);
  if (!batch.weights.empty()) batch.weights = permuted(batch.weights, order);
}

std::expected<std::vector<Value>, std::string> gather_property_values(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& key) {
  ctx.counters().property_reads.fetch_add(ids.size(), std::memory_order_relaxed);
  auto values = columns::ColumnCache::gather_for_filter(ctx.graph, ctx.txn, ids, key,
                                                        ctx.query.statement.interrupt());
  if (!values) return std::unexpected(storage_error_message(std::move(values.error())));
  return std::move(*values);
}

std::expected<columns::GatheredColumn, std::string> gather_property_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& key) {
  ctx.counters().property_reads.fetch_add(ids.size(), std::memory_order_relaxed);
  auto column =
      columns::ColumnCache::gather(ctx.graph, ctx.txn, ids, key, ctx.query.statement.interrupt());
  if (!column) return std::unexpected(storage_error_message(std::move(column.error())));
  return std::move(*column);
}

std::expected<columns::GatheredColumn, std::string> gather_row_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& column, const std::string& key) {
  DistinctIds d = distinct_ids(column);
  QF_ASSIGN_OR_RETURN(columns::GatheredColumn g, gather_property_codes(ctx, d.ids, key));
  for (uint32_t& at : d.positions) at = g.codes[at];
  g.codes = std::move(d.positions);
  return g;
}

std::expected<std::vector<Value>, std::string> gather_relationship_values(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& key) {
  ctx.counters().property_reads.fetch_add(ids.size(), std::memory_order_relaxed);
  QF_ASSIGN_OR_RETURN(columns::ColumnCache::EdgeValues got,
                      expr::relationship_property_column(ctx.caches(), ctx.graph, ctx.txn, ids, key,
                                                         ctx.query.statement.interrupt()));
  if (got.unknown) return std::unexpected(expr::edge_not_found_error(ids[*got.unknown]));
  return std::move(got.values);
}

namespace {

// The prepared key of every code the rows reach, into computed[code], a
// block of codes at a time in the order the rows first reach them; the
// first failing code fails, naming the first row that reaches it.
std::expected<void, std::string> compute_codes(const expr::EvalContext& ectx,
                                               const expr::PreparedExpr& prepared,
                                               const columns::GatheredColumn& column,
                                               std::vector<Value>& computed, size_t* failed_row) {
  std::vector<uint8_t> done(column.values.size(), 0);
  std::vector<uint32_t> first_rows;
  for (size_t r = 0; r < column.codes.size(); ++r) {
    const uint32_t code = column.codes[r];
    if (done[code]) continue;
    done[code] = 1;
    first_rows.push_back(static_cast<uint32_t>(r));
  }
  constexpr size_t kCodesAtOnce = 4096;
  std::vector<expr::EvalResult> cells, out;
  for (size_t first = 0; first < first_rows.size(); first += kCodesAtOnce) {
    const size_t n = std::min(kCodesAtOnce, first_rows.size() - first);
    cells.resize(n);
    out.resize(n);
    for (size_t i = 0; i < n; ++i) cells[i] = column.values[column.codes[first_rows[first + i]]];
    QF_TRY(prepared.eval_rows(ectx, cells, 1, {}, out));
    for (size_t i = 0; i < n; ++i) {
      const size_t r = first_rows[first + i];
      if (!out[i]) {
        if (failed_row) *failed_row = r;
        return std::unexpected(std::move(out[i].error()));
      }
      computed[column.codes[r]] = std::move(*out[i]);
    }
  }
  return {};
}

}  // namespace

std::expected<void, std::string> compute_key(const PipelineContext& ctx, const Expr& e,
                                             columns::GatheredColumn& column, size_t* failed_row) {
  const expr::EvalContext ectx = ctx.eval();
  const auto place_of = [](const Expr::Prop& prop) -> std::optional<expr::InputPlace> {
    if (prop.key.empty()) return std::nullopt;
    return expr::InputPlace{0, 0};
  };
  const std::optional<expr::PreparedExpr> prepared = expr::PreparedExpr::prepare(ectx, e, place_of);
  std::vector<Value> computed(column.values.size());
  if (prepared) {
    QF_TRY(compute_codes(ectx, *prepared, column, computed, failed_row));
    column.values = std::move(computed);
    return {};
  }
  std::vector<uint8_t> done(column.values.size(), 0);
  base::Interrupt* interrupt = ctx.query.statement.interrupt();
  for (size_t r = 0; r < column.codes.size(); ++r) {
    const uint32_t code = column.codes[r];
    if (done[code]) continue;
    if (base::interrupted_at(interrupt, r)) return base::interrupted_error();
    done[code] = 1;
    // A form the prepared evaluator leaves to the tree walker: the
    // property's variable bound to a map holding the value.
    std::vector<std::pair<std::string, std::string>> refs;
    collect_property_refs(e, refs);
    row::Row row(ctx.layout);
    if (!refs.empty()) {
      ValueMap m;
      m.set(refs.front().second, column.values[code]);
      row.set(refs.front().first, Value::map(std::move(m)));
    }
    expr::EvalResult v = expr::eval<row::Row>(ectx, row, e);
    if (!v) {
      if (failed_row) *failed_row = r;
      return std::unexpected(std::move(v.error()));
    }
    computed[code] = std::move(*v);
  }
  column.values = std::move(computed);
  return {};
}

}  // namespace quilfen::vectorized
