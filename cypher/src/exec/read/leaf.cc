#include "exec/read/leaf.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/member_sets.h"
#include "exec/expr/value_model.h"
#include "exec/expr/var_map.h"
#include "exec/read/counting_leaf.h"
#include "graph/node.h"
#include "graph/vector/vector_operations.h"
#include "json/writer.h"

namespace quilfen::read {

using logical::LogicalPlan;

namespace {

expr::EvalResult eval_constant(const PipelineContext& ctx, const parser::Expr& e) {
  expr::VarMap none;
  return expr::eval(ctx.eval(), none, e);
}

Row bound_row(const PipelineContext& ctx, const std::string& variable, uint64_t id) {
  Row r(ctx.layout);
  r.set(variable, row::RowSlot::node(id));
  return r;
}

// Whether the node exists and, with a label, carries it.
std::expected<bool, std::string> seek_matches(const PipelineContext& ctx, uint64_t id,
                                              const std::optional<std::string>& label) {
  const graph::GraphStore& store = *ctx.graph.store;
  return with_read_txn<bool>(ctx, [&](const lmdb::Txn& txn) -> graph::Result<bool> {
    auto record = node::get_node_in_txn(store, txn, id);
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return false;
    if (!label) return true;
    for (uint32_t label_id : (*record)->labels) {
      auto name = store.name_for_id(txn, "label:", label_id);
      if (!name) return std::unexpected(std::move(name.error()));
      if (*name && **name == *label) return true;
    }
    return false;
  });
}

// The list a seek over the elements of a list reads: null gives none, and
// anything else but a list the error IN gives.
std::expected<std::optional<ValueList>, std::string> seek_list(const PipelineContext& ctx,
                                                               const parser::Expr& e) {
  QF_ASSIGN_OR_RETURN(Value list, eval_constant(ctx, e));
  if (list.is_null()) return std::nullopt;
  if (!list.is_list()) {
    return expr::type_error("IN requires a list as its right operand, got " +
                            json::to_string(list));
  }
  return list.as_list();
}

// The node id a seek's key names, as = compares: an integer or an integral
// double that is a valid id (1.0 names node 1, -0.0 node 0), so a seek finds
// the nodes the filter it replaces keeps.
std::optional<uint64_t> sought_id(const Value& v) {
  if (v.is_uint()) return v.as_uint();
  if (!v.is_double()) return std::nullopt;
  const double d = v.as_double();
  if (d < 0 || d >= 0x1p64 || d != std::trunc(d)) return std::nullopt;
  return static_cast<uint64_t>(d);
}

std::expected<std::vector<Row>, std::string> id_seek(const PipelineContext& ctx,
                                                     const LogicalPlan::NodeByIdSeek& s) {
  std::vector<uint64_t> ids;
  if (s.any_of) {
    QF_ASSIGN_OR_RETURN(std::optional<ValueList> list, seek_list(ctx, s.id_value));
    for (const Value& v : list.value_or(ValueList{})) {
      if (std::optional<uint64_t> id = sought_id(v)) ids.push_back(*id);
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  } else {
    QF_ASSIGN_OR_RETURN(Value id_value, eval_constant(ctx, s.id_value));
    // -1, "1", null: no node
    if (std::optional<uint64_t> id = sought_id(id_value)) ids.push_back(*id);
  }
  std::vector<Row> out;
  for (uint64_t id : ids) {
    QF_ASSIGN_OR_RETURN(bool matches, seek_matches(ctx, id, s.label));
    if (matches) out.push_back(bound_row(ctx, s.variable, id));
  }
  return out;
}

using Ids = std::vector<uint64_t>;

// Candidates from the index (lists and maps are not indexed: every node of
// the label is one), kept when their value is `=` to the wanted one.
std::expected<Ids, std::string> index_scan_for(const PipelineContext& ctx,
                                               const LogicalPlan::NodeIndexScan& s,
                                               const Value& wanted) {
  Ids out;
  if (wanted.is_null()) return out;
  Ids candidates;
  if (wanted.is_list() || wanted.is_map()) {
    QF_ASSIGN_OR_RETURN(candidates, label_node_ids(ctx, s.label));
  } else {
    std::optional<index::LookupValue> key = index::lookup_value_of(wanted);
    if (!key) return out;
    const graph::GraphStore& store = *ctx.graph.store;
    QF_ASSIGN_OR_RETURN(
        candidates, with_read_txn<std::vector<uint64_t>>(ctx, [&](const lmdb::Txn& txn) {
          return index::lookup_nodes_by_property_in_txn(store, txn, s.label, s.property, *key);
        }));
  }
  QF_ASSIGN_OR_RETURN(auto pairs, property_pairs(ctx, candidates, s.property));
  for (const auto& [id, v] : pairs) {
    if (key_values_equal(v, wanted)) out.push_back(id);
  }
  return out;
}

// The nodes whose property equals one of the list's elements, each once,
// ascending: one index lookup per scalar element; the lists and
// maps among the elements, which the index does not hold, are looked for
// together in one scan of the label.
std::expected<Ids, std::string> index_scan_any_of(const PipelineContext& ctx,
                                                  const LogicalPlan::NodeIndexScan& s) {
  QF_ASSIGN_OR_RETURN(std::optional<ValueList> list, seek_list(ctx, s.value));
  Ids out;
  if (!list) return out;
  ValueList scalars, nested;
  for (const Value& v : *list) (v.is_list() || v.is_map() ? nested : scalars).push_back(v);
  // A repeated element looks up the same nodes again, which the sort below
  // drops: linear, where removing repeats by comparing values is not.
  for (const Value& v : scalars) {
    QF_ASSIGN_OR_RETURN(Ids ids, index_scan_for(ctx, s, v));
    out.insert(out.end(), ids.begin(), ids.end());
  }
  if (!nested.empty()) {
    QF_ASSIGN_OR_RETURN(auto ids, label_node_ids(ctx, s.label));
    QF_ASSIGN_OR_RETURN(auto pairs, property_pairs(ctx, ids, s.property));
    const expr::MemberSet set(nested);
    for (const auto& [id, v] : pairs) {
      Value in = set.contains(v);
      if (in.is_bool() && in.as_bool()) out.push_back(id);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::expected<Ids, std::string> index_scan(const PipelineContext& ctx,
                                           const LogicalPlan::NodeIndexScan& s) {
  if (s.any_of) return index_scan_any_of(ctx, s);
  QF_ASSIGN_OR_RETURN(Value wanted, eval_constant(ctx, s.value));
  return index_scan_for(ctx, s, wanted);
}

std::expected<Ids, std::string> range_scan(const PipelineContext& ctx,
                                           const LogicalPlan::NodeRangeScan& s) {
  std::optional<Value> lo, hi;
  if (s.lo) {
    QF_ASSIGN_OR_RETURN(Value v, eval_constant(ctx, *s.lo));
    lo = std::move(v);
  }
  if (s.hi) {
    QF_ASSIGN_OR_RETURN(Value v, eval_constant(ctx, *s.hi));
    hi = std::move(v);
  }
  Ids out;
  if ((lo && lo->is_null()) || (hi && hi->is_null())) return out;
  std::optional<index::LookupValue> lo_key = lo ? index::lookup_value_of(*lo) : std::nullopt;
  std::optional<index::LookupValue> hi_key = hi ? index::lookup_value_of(*hi) : std::nullopt;
  QF_ASSIGN_OR_RETURN(auto candidates, range_candidates(ctx, s.label, s.property, lo_key, hi_key,
                                                        s.lo_inclusive, s.hi_inclusive));
  QF_ASSIGN_OR_RETURN(auto pairs, property_pairs(ctx, candidates, s.property));
  for (const auto& [id, v] : pairs) {
    if (lo) {
      int c = key_values_compare(v, *lo);
      if (!(c == 1 || (c == 0 && s.lo_inclusive))) continue;
    }
    if (hi) {
      int d = key_values_compare(v, *hi);
      if (!(d == -1 || (d == 0 && s.hi_inclusive))) continue;
    }
    out.push_back(id);
  }
  return out;
}

std::vector<Row> bound_rows(const PipelineContext& ctx, const std::string& variable,
                            const Ids& ids) {
  std::vector<Row> out;
  out.reserve(ids.size());
  for (uint64_t id : ids) out.push_back(bound_row(ctx, variable, id));
  return out;
}

// The query vector of a vector leaf: each number read as a double, then
// narrowed to a 32-bit float. nullopt for a null query (no search).
std::expected<std::optional<std::vector<float>>, std::string> vector_query(const Value& q) {
  if (q.is_null()) return std::nullopt;
  QF_ASSIGN_OR_RETURN(auto v, vector::vector_from_value(q, "vector query", true));
  return v;
}

// The k nearest nodes from the vector index, nearest first; a graph without
// stored embeddings gives no rows.
std::expected<std::vector<Row>, std::string> vector_top_k(const PipelineContext& ctx,
                                                          const LogicalPlan::VectorTopK& op) {
  QF_ASSIGN_OR_RETURN(Value q, eval_constant(ctx, op.query));
  QF_ASSIGN_OR_RETURN(auto query, vector_query(q));
  std::vector<Row> out;
  if (!query) return out;
  vector::VectorSearchOptions options;
  options.k = op.k;
  options.label = op.label;
  if (op.exact_path)
    options.path = *op.exact_path ? vector::SearchPath::Exact : vector::SearchPath::Index;
  options.property_equals = key_values_equal;
  options.interrupt = ctx.query.statement.interrupt();
  options.threads = ctx.query.statement.threads();
  for (const auto& [name, e] : op.prop_filters) {
    QF_ASSIGN_OR_RETURN(Value v, eval_constant(ctx, e));
    // Two filters on one key: a node passes both only when the two values
    // are equal, and then testing one of them is enough.
    if (const Value* earlier = options.properties.find(name)) {
      if (!key_values_equal(*earlier, v)) return out;
      continue;
    }
    options.properties.set(name, std::move(v));
  }
  auto hits = vector::search(ctx.graph, ctx.txn, *query, options);
  if (!hits) {
    if (hits.error().kind() == vector::VectorError::Kind::Empty) return out;
    return std::unexpected(hits.error().to_string());
  }
  out.reserve(hits->size());
  for (const vector::VectorHit& h : *hits) out.push_back(bound_row(ctx, op.variable, h.node));
  return out;
}

}  // namespace

std::expected<std::vector<Row>, std::string> eval_leaf(const PipelineContext& ctx,
                                                       const LogicalPlan& plan) {
  if (plan.is<LogicalPlan::SingleRow>()) return std::vector<Row>{Row(ctx.layout)};
  if (const auto* s = plan.as<LogicalPlan::NodeByIdSeek>()) return id_seek(ctx, *s);
  if (const auto* s = plan.as<LogicalPlan::NodeIndexScan>()) {
    QF_ASSIGN_OR_RETURN(Ids ids, index_scan(ctx, *s));
    return bound_rows(ctx, s->variable, ids);
  }
  if (const auto* s = plan.as<LogicalPlan::NodeRangeScan>()) {
    QF_ASSIGN_OR_RETURN(Ids ids, range_scan(ctx, *s));
    return bound_rows(ctx, s->variable, ids);
  }
  if (const auto* c = plan.as<LogicalPlan::TriangleCount>()) return triangle_count_leaf(ctx, *c);
  if (const auto* c = plan.as<LogicalPlan::PathCount>()) return path_count_leaf(ctx, *c);
  if (const auto* c = plan.as<LogicalPlan::GroupedDegree>()) return grouped_degree_leaf(ctx, *c);
  if (const auto* v = plan.as<LogicalPlan::VectorTopK>()) return vector_top_k(ctx, *v);
  return std::unexpected("eval_leaf called on non-leaf operator: " + std::string(plan.kind_name()));
}

std::expected<std::optional<std::vector<uint64_t>>, std::string> index_leaf_ids(
    const PipelineContext& ctx, const LogicalPlan& plan) {
  using Answer = std::optional<Ids>;
  if (const auto* s = plan.as<LogicalPlan::NodeIndexScan>()) {
    QF_ASSIGN_OR_RETURN(Ids ids, index_scan(ctx, *s));
    return Answer(std::move(ids));
  }
  if (const auto* s = plan.as<LogicalPlan::NodeRangeScan>()) {
    QF_ASSIGN_OR_RETURN(Ids ids, range_scan(ctx, *s));
    return Answer(std::move(ids));
  }
  return Answer();
}

bool key_values_equal(const Value& a, const Value& b) {
  const Value eq = expr::values_equal(a, b);
  return eq.is_bool() && eq.as_bool();
}

int key_values_compare(const Value& a, const Value& b) {
  return static_cast<int>(expr::compare_values(a, b));
}

std::expected<std::vector<uint64_t>, std::string> range_candidates(
    const PipelineContext& ctx, const std::string& label, const std::string& property,
    const std::optional<index::LookupValue>& lower, const std::optional<index::LookupValue>& upper,
    bool lower_inclusive, bool upper_inclusive) {
  // The index does not keep strings in order, so a string range would read
  // every record of the label; the label's ids re-checked through the
  // property columns (property_pairs) cost a column read each instead.
  auto is_str = [](const std::optional<index::LookupValue>& b) {
    return b && std::holds_alternative<std::string>(*b);
  };
  if (is_str(lower) || is_str(upper)) return label_node_ids(ctx, label);
  const graph::GraphStore& store = *ctx.graph.store;
  return with_read_txn<std::vector<uint64_t>>(ctx, [&](const lmdb::Txn& txn) {
    return index::range_lookup_nodes_by_property_in_txn(store, txn, label, property, lower, upper,
                                                        lower_inclusive, upper_inclusive);
  });
}

std::expected<std::vector<std::pair<uint64_t, Value>>, std::string> property_pairs(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& property) {
  std::vector<std::pair<uint64_t, Value>> out;
  out.reserve(ids.size());
  // Outside a write scope the committed values come from the property
  // columns, one read per id rather than a whole record decoded; a failure
  // (a node gone since the index was read) takes the record path below.
  if (!ctx.writing()) {
    if (auto values = columns::ColumnCache::gather_for_filter(ctx.graph, ctx.txn, ids, property,
                                                              ctx.query.statement.interrupt())) {
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!(*values)[i].is_null()) out.emplace_back(ids[i], std::move((*values)[i]));
      }
      return out;
    }
  }
  for (uint64_t id : ids) {
    expr::PropsResult props = expr::node_properties(ctx.caches(), ctx.graph, ctx.txn, id);
    if (!props || !*props || !(*props)->is_map()) continue;
    if (const Value* v = (*props)->find(property)) out.emplace_back(id, *v);
  }
  return out;
}

}  // namespace quilfen::read
