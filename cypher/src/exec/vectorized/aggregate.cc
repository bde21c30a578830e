#include "exec/vectorized/aggregate.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/aggregate_op.h"
#include "exec/read/execute.h"
#include "exec/read/expansion.h"
#include "exec/read/project_sort.h"
#include "exec/vectorized/predicates.h"
#include "exec/vectorized/top_k.h"
#include "plan/plan_helpers.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using logical::ProjectionItem;
using read::Row;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

const Expr::Prop* property_access(const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  return p && !p->key.empty() ? p : nullptr;
}

// ---- Grouping by dictionary codes.

struct KeyColumns {
  std::vector<columns::GatheredColumn> columns;  // normalized: the grouping codes
  std::vector<columns::GatheredColumn> raw;      // as gathered: the values shown
  std::vector<uint64_t> multipliers;
};

// Merges dictionary entries whose canonical keys are equal (1 and 1.0): the
// first value keeps its code and the later ones map onto it.
void normalize_group_dictionaries(std::vector<columns::GatheredColumn>& columns) {
  for (columns::GatheredColumn& c : columns) {
    std::unordered_map<std::string, uint32_t> first;
    std::vector<uint32_t> remap(c.values.size());
    std::vector<Value> values;
    for (size_t i = 0; i < c.values.size(); ++i) {
      auto [it, fresh] =
          first.emplace(expr::value_group_key(c.values[i]), static_cast<uint32_t>(values.size()));
      if (fresh) values.push_back(c.values[i]);
      remap[i] = it->second;
    }
    if (values.size() == c.values.size()) continue;
    for (uint32_t& code : c.codes) code = remap[code];
    c.values = std::move(values);
  }
}

// Gathers and encodes the group keys; none when the mixed-radix code of a
// group would not fit 64 bits.
std::expected<std::optional<KeyColumns>, std::string> key_columns(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch) {
  KeyColumns out;
  for (const ProjectionItem& k : *plan.aggregation->group_by) {
    const Expr::Prop* p = property_access(k.expr);
    const size_t column = name_index(plan.node_names, p->variable);
    const std::vector<uint64_t>& ids = batch.node_columns[column];
    auto gathered = columns::ColumnCache::gather(ctx.graph, ids, p->key);
    if (!gathered) return std::unexpected(storage_error_message(std::move(gathered.error())));
    out.columns.push_back(std::move(*gathered));
  }
  out.raw = out.columns;
  normalize_group_dictionaries(out.columns);
  out.multipliers.assign(out.columns.size(), 1);
  uint64_t product = 1;
  for (size_t k = out.columns.size(); k-- > 0;) {
    out.multipliers[k] = product;
    const uint64_t size = std::max<uint64_t>(1, out.columns[k].values.size());
    if (product > UINT64_MAX / size) return std::optional<KeyColumns>{};
    product *= size;
  }
  return out;
}

uint64_t row_code(const KeyColumns& keys, size_t row) {
  uint64_t code = 0;
  for (size_t k = 0; k < keys.columns.size(); ++k) {
    code += keys.multipliers[k] * keys.columns[k].codes[row];
  }
  return code;
}

// A group's output row: the key values under their column names, and its
// order text (canonical keys joined by NUL). Like the row pipeline's
// Aggregate, a group shows the key values of its first row (1 or 1.0).
std::pair<Row, std::string> group_row(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                      const KeyColumns& keys, size_t first_row) {
  Row row(ctx.layout);
  std::string text;
  const auto& group_by = *plan.aggregation->group_by;
  for (size_t k = 0; k < group_by.size(); ++k) {
    if (k > 0) text.push_back('\0');
    const Value& v = keys.raw[k].values[keys.raw[k].codes[first_row]];
    expr::append_value_group_key(v, text);
    row.set(read::column_name(group_by[k]), v);
  }
  return {std::move(row), std::move(text)};
}

void sort_by_text(std::vector<std::pair<Row, std::string>>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
}

// Projection, sort, records and SKIP/LIMIT over the group rows.
std::expected<Records, std::string> finish(const PipelineContext& ctx,
                                           const ColumnPipelinePlan& plan, std::vector<Row> rows,
                                           const std::vector<parser::ReturnItem>& items) {
  const expr::EvalContext ectx = ctx.eval();
  for (const ProjectionStep& p : plan.projections) {
    QF_ASSIGN_OR_RETURN(rows, read::project_rows(ectx, std::move(rows), *p.items, p.is_barrier));
  }
  if (plan.sort) {
    std::optional<uint64_t> bound;
    if (plan.bound) bound = saturating_add(plan.bound->first, plan.bound->second);
    QF_ASSIGN_OR_RETURN(rows, read::sort_rows(ectx, std::move(rows), *plan.sort, bound));
  }
  QF_ASSIGN_OR_RETURN(Records records, read::rows_to_records(ctx, items, rows));
  if (plan.bound) {
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(plan.bound->first, records.size()));
    records.erase(records.begin(), records.begin() + skip);
    if (records.size() > plan.bound->second) records.resize(plan.bound->second);
  }
  return records;
}

std::vector<Row> rows_in_text_order(std::vector<std::pair<Row, std::string>> rows) {
  sort_by_text(rows);
  std::vector<Row> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.first));
  return out;
}

// ---- General aggregation's property references.

using PropertyRef = std::pair<std::string, std::string>;

void collect_property_refs(const Expr& e, std::vector<PropertyRef>& out) {
  if (const Expr::Prop* p = property_access(e)) {
    PropertyRef ref{p->variable, p->key};
    if (std::find(out.begin(), out.end(), ref) == out.end()) out.push_back(std::move(ref));
    return;
  }
  if (const auto* c = e.as<Expr::FunctionCall>()) {
    for (const Expr& a : c->args) collect_property_refs(a, out);
  } else if (const auto* b = e.as<Expr::BinaryOp>()) {
    collect_property_refs(*b->left, out);
    collect_property_refs(*b->right, out);
  } else if (const auto* n = e.as<Expr::IsNull>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* n = e.as<Expr::IsNotNull>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* n = e.as<Expr::Not>()) {
    collect_property_refs(*n->operand, out);
  } else if (const auto* c = e.as<Expr::Case>()) {
    if (c->subject) collect_property_refs(*c->subject, out);
    for (const parser::CaseArm& arm : c->arms) {
      collect_property_refs(arm.when, out);
      collect_property_refs(arm.then, out);
    }
    if (c->else_expr) collect_property_refs(*c->else_expr, out);
  }
}

// Per column, its keys and their fetched values (values[key][row]).
struct FetchedColumn {
  std::vector<std::string> keys;
  std::vector<std::vector<Value>> values;
};

}  // namespace

// ---- Projection mode.

std::expected<Records, std::string> run_projection(const PipelineContext& ctx,
                                                   const ColumnPipelinePlan& plan,
                                                   ColumnBatch& batch) {
  const auto& items = *plan.projections[0].items;
  std::vector<std::pair<size_t, std::string>> sources;
  for (const ProjectionItem& item : items) sources.push_back(*output_column_index(item, plan.node_names));
  auto fetch = [&](const ColumnBatch& b) -> std::expected<std::vector<std::vector<Value>>, std::string> {
    std::vector<std::vector<Value>> out;
    for (const auto& [column, key] : sources) {
      QF_ASSIGN_OR_RETURN(std::vector<Value> v, gather_property_values(ctx, b.node_columns[column], key));
      out.push_back(std::move(v));
    }
    return out;
  };
  std::vector<std::vector<Value>> values;
  if (plan.distinct_under_limit) {
    // First occurrences in batch order, then the order over those only.
    QF_ASSIGN_OR_RETURN(values, fetch(batch));
    std::unordered_set<std::string> seen;
    std::vector<uint32_t> kept;
    std::string text;
    for (size_t r = 0; r < batch.rows(); ++r) {
      text.clear();
      for (const auto& column : values) {
        expr::append_value_group_key(column[r], text);
        text.push_back('\0');
      }
      if (seen.insert(text).second) kept.push_back(static_cast<uint32_t>(r));
    }
    permute_columns(batch, kept);
    for (auto& column : values) {
      std::vector<Value> picked;
      picked.reserve(kept.size());
      for (uint32_t r : kept) picked.push_back(std::move(column[r]));
      column = std::move(picked);
    }
  }
  if (plan.sort) {
    QF_ASSIGN_OR_RETURN(KeyTable keys, sort_key_columns(ctx, plan.sort_keys, batch));
    std::vector<uint32_t> order = select_top_k(plan.sort_keys, keys, batch.rows(), plan.bound);
    if (plan.distinct_under_limit) {
      for (auto& column : values) {
        std::vector<Value> picked;
        picked.reserve(order.size());
        for (uint32_t r : order) picked.push_back(std::move(column[r]));
        column = std::move(picked);
      }
    }
    permute_columns(batch, order);
  }
  // Without DISTINCT the values are read only for the rows that remain.
  if (!plan.distinct_under_limit) {
    QF_ASSIGN_OR_RETURN(values, fetch(batch));
  }
  Records records(batch.rows());
  for (size_t r = 0; r < records.size(); ++r) {
    records[r].reserve(values.size());
    for (auto& column : values) records[r].push_back(std::move(column[r]));
  }
  return records;
}

// ---- Simple aggregation.

MaybeRecords run_simple_aggregation(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                    const ColumnBatch& batch,
                                    const std::vector<parser::ReturnItem>& items) {
  QF_ASSIGN_OR_RETURN(std::optional<KeyColumns> keys, key_columns(ctx, plan, batch));
  if (!keys) return std::optional<Records>{};
  const auto& aggregations = *plan.aggregation->aggregations;
  // The fetched argument column of each aggregation (none: count the row).
  std::vector<std::optional<std::vector<Value>>> inputs(aggregations.size());
  for (size_t a = 0; a < aggregations.size(); ++a) {
    const Expr::Prop* p = property_access(aggregations[a].arg);
    if (!p) continue;
    const size_t column = name_index(plan.node_names, p->variable);
    QF_ASSIGN_OR_RETURN(inputs[a], gather_property_values(ctx, batch.node_columns[column], p->key));
  }
  struct Group {
    size_t first_row = 0;
    std::vector<read::AggregateState> states;
  };
  std::vector<Group> groups;
  std::unordered_map<uint64_t, size_t> table;
  if (keys->columns.empty()) groups.push_back({0, std::vector<read::AggregateState>(aggregations.size())});
  for (size_t r = 0; r < batch.rows(); ++r) {
    size_t g = 0;
    if (!keys->columns.empty()) {
      auto [it, fresh] = table.emplace(row_code(*keys, r), groups.size());
      if (fresh) groups.push_back({r, std::vector<read::AggregateState>(aggregations.size())});
      g = it->second;
    }
    for (size_t a = 0; a < aggregations.size(); ++a) {
      read::AggregateState& s = groups[g].states[a];
      if (!inputs[a]) {
        s.count += 1;
      } else {
        read::update_aggregate(s, aggregations[a].func.kind, aggregations[a].func.distinct,
                               std::move((*inputs[a])[r]));
      }
    }
  }
  const expr::EvalContext ectx = ctx.eval();
  std::vector<std::pair<Row, std::string>> rows;
  rows.reserve(groups.size());
  for (const Group& g : groups) {
    auto row = group_row(ctx, plan, *keys, g.first_row);
    for (size_t a = 0; a < aggregations.size(); ++a) {
      QF_ASSIGN_OR_RETURN(Value v, read::finalize_aggregate(g.states[a], aggregations[a].func, ectx));
      row.first.set(aggregations[a].name, std::move(v));
    }
    rows.push_back(std::move(row));
  }
  QF_ASSIGN_OR_RETURN(Records records, finish(ctx, plan, rows_in_text_order(std::move(rows)), items));
  return std::optional<Records>(std::move(records));
}

// ---- General aggregation.

std::expected<Records, std::string> run_general_aggregation(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch,
    const std::vector<parser::ReturnItem>& items) {
  const AggregationStep& agg = *plan.aggregation;
  std::vector<PropertyRef> refs;
  for (const ProjectionItem& k : *agg.group_by) collect_property_refs(k.expr, refs);
  for (const AggregationItem& a : *agg.aggregations) collect_property_refs(a.arg, refs);
  std::vector<FetchedColumn> nodes(plan.node_names.size());
  std::vector<FetchedColumn> rels(plan.rel_names.size());
  for (const auto& [variable, key] : refs) {
    if (is_name(plan.node_names, variable)) {
      const size_t c = name_index(plan.node_names, variable);
      QF_ASSIGN_OR_RETURN(std::vector<Value> v, gather_property_values(ctx, batch.node_columns[c], key));
      nodes[c].keys.push_back(key);
      nodes[c].values.push_back(std::move(v));
    } else if (is_name(plan.rel_names, variable)) {
      const size_t c = name_index(plan.rel_names, variable);
      QF_ASSIGN_OR_RETURN(std::vector<Value> v,
                          gather_relationship_values(ctx, batch.rel_columns[c], key));
      rels[c].keys.push_back(key);
      rels[c].values.push_back(std::move(v));
    }
  }
  // One row per batch row, each variable bound to a map of its fetched values.
  std::vector<Row> rows;
  rows.reserve(batch.rows());
  auto bind = [](Row& row, const std::string& name, const FetchedColumn& f, size_t r) {
    if (f.keys.empty()) return;
    ValueMap m;
    for (size_t k = 0; k < f.keys.size(); ++k) m.set(f.keys[k], f.values[k][r]);
    row.set(name, Value::map(std::move(m)));
  };
  for (size_t r = 0; r < batch.rows(); ++r) {
    Row row(ctx.layout);
    for (size_t c = 0; c < nodes.size(); ++c) bind(row, plan.node_names[c], nodes[c], r);
    for (size_t c = 0; c < rels.size(); ++c) bind(row, plan.rel_names[c], rels[c], r);
    rows.push_back(std::move(row));
  }
  // The row pipeline's Aggregate over those rows.
  read::ExecOp source(read::ExecOp::Leaf{});
  auto& leaf = std::get<read::ExecOp::Leaf>(source.v);
  leaf.rows.items = std::move(rows);
  leaf.rows.computed = true;
  QF_ASSIGN_OR_RETURN(std::vector<Row> groups,
                      read::aggregate_rows(ctx, source, *agg.group_by, *agg.aggregations));
  return finish(ctx, plan, std::move(groups), items);
}

// ---- Collapse of the last hop.

std::optional<std::vector<size_t>> select_groups_by_count(const std::vector<uint64_t>& counts,
                                                          uint64_t wanted, bool descending) {
  if (wanted == 0 || wanted >= counts.size()) return std::nullopt;
  std::vector<uint64_t> sorted = counts;
  auto better = [descending](uint64_t a, uint64_t b) { return descending ? a > b : a < b; };
  std::nth_element(sorted.begin(), sorted.begin() + (wanted - 1), sorted.end(), better);
  const uint64_t cut = sorted[wanted - 1];
  std::vector<size_t> out;
  for (size_t i = 0; i < counts.size(); ++i) {
    if (!better(cut, counts[i])) out.push_back(i);  // as good as the cut, ties included
  }
  return out;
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
  const ColumnHop& hop = plan.hops.back();
  const std::string& terminal = plan.node_names.back();
  const std::vector<uint64_t>& frontier = batch.node_columns.back();
  std::vector<uint64_t> sources = frontier;
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());

  QF_ASSIGN_OR_RETURN(std::vector<read::Triple> triples,
                      read::neighbors_for_types(ctx, sources, hop.rel_type, hop.is_incoming ? 1 : 0));
  // The terminals that pass the last stage, and of those the counted ones.
  ColumnBatch targets;
  targets.node_columns.emplace_back();
  for (const read::Triple& t : triples) targets.node_columns[0].push_back(std::get<2>(t));
  std::sort(targets.node_columns[0].begin(), targets.node_columns[0].end());
  targets.node_columns[0].erase(
      std::unique(targets.node_columns[0].begin(), targets.node_columns[0].end()),
      targets.node_columns[0].end());
  const size_t all_targets = targets.rows();
  const std::vector<std::string> names{terminal};
  for (const StagePredicate& p : plan.stages.back()) {
    QF_TRY(apply_stage_predicate(ctx, p, names, targets));
  }
  std::optional<std::unordered_set<uint64_t>> accepted;
  if (targets.rows() < all_targets) {
    accepted.emplace(targets.node_columns[0].begin(), targets.node_columns[0].end());
  }
  std::optional<std::unordered_set<uint64_t>> counted_set;
  if (plan.counted_property) {
    QF_ASSIGN_OR_RETURN(std::vector<Value> values,
                        gather_property_values(ctx, targets.node_columns[0], *plan.counted_property));
    if (std::any_of(values.begin(), values.end(), [](const Value& v) { return v.is_null(); })) {
      counted_set.emplace();
      for (size_t i = 0; i < values.size(); ++i) {
        if (!values[i].is_null()) counted_set->insert(targets.node_columns[0][i]);
      }
    }
  }
  std::vector<uint64_t> matches(sources.size(), 0);
  std::vector<uint64_t> counted(sources.size(), 0);
  // Relationship id -> (source position, counts) of accepted matches, kept
  // only when a row's earlier relationships must not be counted again.
  std::unordered_map<uint64_t, std::pair<size_t, bool>> by_rel;
  const bool unique = !hop.unique_with.empty();
  for (const read::Triple& t : triples) {
    const uint64_t target = std::get<2>(t);
    if (accepted && !accepted->contains(target)) continue;
    const size_t s = static_cast<size_t>(
        std::lower_bound(sources.begin(), sources.end(), std::get<0>(t)) - sources.begin());
    const bool counts = !counted_set || counted_set->contains(target);
    matches[s] += 1;
    if (counts) counted[s] += 1;
    if (unique) by_rel.emplace(std::get<1>(t), std::pair{s, counts});
  }

  QF_ASSIGN_OR_RETURN(std::optional<KeyColumns> keys, key_columns(ctx, plan, batch));
  if (!keys) return std::optional<Records>{};
  std::vector<size_t> group_first_row;
  std::vector<uint64_t> group_counts;
  std::unordered_map<uint64_t, size_t> table;
  if (keys->columns.empty()) {
    group_first_row.push_back(0);
    group_counts.push_back(0);
  }
  for (size_t r = 0; r < frontier.size(); ++r) {
    const size_t s = static_cast<size_t>(
        std::lower_bound(sources.begin(), sources.end(), frontier[r]) - sources.begin());
    uint64_t m = matches[s];
    uint64_t c = plan.counted_property ? counted[s] : matches[s];
    for (size_t col : hop.unique_with) {
      auto it = by_rel.find(batch.rel_columns[col][r]);
      if (it == by_rel.end() || it->second.first != s) continue;
      m -= 1;
      if (!plan.counted_property || it->second.second) c -= 1;
    }
    if (m == 0) continue;
    size_t g = 0;
    if (!keys->columns.empty()) {
      auto [it, fresh] = table.emplace(row_code(*keys, r), group_first_row.size());
      if (fresh) {
        group_first_row.push_back(r);
        group_counts.push_back(0);
      }
      g = it->second;
    }
    group_counts[g] += c;
  }

  std::vector<size_t> chosen(group_counts.size());
  std::iota(chosen.begin(), chosen.end(), size_t{0});
  const std::string& output = (*plan.aggregation->aggregations)[0].name;
  if (plan.bound && plan.sort) {
    const auto direction = sort_direction_on_var(*plan.sort, *plan.projections[0].items, output);
    if (direction) {
      const uint64_t wanted = saturating_add(plan.bound->first, plan.bound->second);
      if (auto some = select_groups_by_count(group_counts, wanted,
                                             *direction == SortDirection::Descending)) {
        chosen = std::move(*some);
      }
    }
  }
  std::vector<std::pair<Row, std::string>> rows;
  rows.reserve(chosen.size());
  for (size_t g : chosen) {
    auto row = group_row(ctx, plan, *keys, group_first_row[g]);
    row.first.set(output, Value::integer(static_cast<int64_t>(group_counts[g])));
    rows.push_back(std::move(row));
  }
  QF_ASSIGN_OR_RETURN(Records records, finish(ctx, plan, rows_in_text_order(std::move(rows)), items));
  return std::optional<Records>(std::move(records));
}

}  // namespace quilfen::vectorized
