#include "exec/vectorized/aggregate.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "base/try.h"
#include "exec/expr/value_model.h"
#include "exec/read/aggregate_functions.h"
#include "exec/read/aggregate_op.h"
#include "exec/vectorized/groups.h"
#include "exec/vectorized/top_k.h"

namespace quilfen::vectorized {
namespace {

using logical::AggregationItem;
using logical::ProjectionItem;
using read::Row;

const Expr::Prop* property_access(const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  return p && !p->key.empty() ? p : nullptr;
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
    std::vector<uint32_t> order = select_top_k(keys, batch.rows(), plan.bound);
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
  std::vector<GroupRow> rows;
  rows.reserve(groups.size());
  for (const Group& g : groups) {
    auto row = group_row(ctx, plan, *keys, g.first_row);
    for (size_t a = 0; a < aggregations.size(); ++a) {
      QF_ASSIGN_OR_RETURN(Value v, read::finalize_aggregate(g.states[a], aggregations[a].func, ectx));
      row.first.set(aggregations[a].name, std::move(v));
    }
    rows.push_back(std::move(row));
  }
  QF_ASSIGN_OR_RETURN(Records records,
                      finish_group_rows(ctx, plan, rows_in_text_order(std::move(rows)), items));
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
  return finish_group_rows(ctx, plan, std::move(groups), items);
}

}  // namespace quilfen::vectorized
