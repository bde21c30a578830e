// Pattern comprehensions: [(a)-[r]->(b) WHERE ... | expr] matched step by
// step from an already bound node on a private batch of rows, reusing the
// row pipeline's relationship expansion (one neighbour lookup per step).
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/try.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/never_fails.h"
#include "exec/expr/value_model.h"
#include "exec/expr/var_map.h"
#include "exec/read/expansion.h"
#include "exec/read/pattern_comprehension.h"
#include "graph/algo/neighbours.h"

namespace quilfen::read {

namespace {

const Value* property_of(const std::optional<Value>& props, const std::string& name) {
  if (!props || !props->is_map()) return nullptr;
  return props->find(name);
}

// Keeps the rows whose relationship (or every relationship of a list)
// carries the constrained property values.
RowsResult filter_relationship_properties(const PipelineContext& ctx, Rows rows,
                                          const std::string& rel_var,
                                          const parser::PropertyMap& props) {
  const expr::EvalContext ectx = ctx.eval();
  Rows out;
  for (Row& row : rows) {
    std::map<std::string, Value> wanted;
    for (const auto& [name, e] : props) {
      QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, row, e));
      wanted.emplace(name, std::move(v));
    }
    const row::RowSlot* slot = row.get(rel_var);
    std::vector<uint64_t> ids;
    if (const uint64_t* id = slot ? slot->relationship_id() : nullptr) {
      ids.push_back(*id);
    } else if (const auto* list = slot ? slot->relationship_ids() : nullptr) {
      ids = *list;
    } else {
      continue;
    }
    bool keep = true;
    for (uint64_t id : ids) {
      QF_ASSIGN_OR_RETURN(std::optional<Value> stored,
                          expr::relationship_properties(ctx.caches(), ctx.graph, ctx.txn, id));
      for (const auto& [name, v] : wanted) {
        const Value* have = property_of(stored, name);
        Value eq = have ? expr::values_equal(*have, v) : Value::null();
        if (!(eq.is_bool() && eq.as_bool())) keep = false;
      }
      if (!keep) break;
    }
    if (keep) out.push_back(std::move(row));
  }
  return out;
}

std::string generated(const char* prefix, uint64_t& counter) {
  return prefix + std::to_string(++counter);
}

// Whether evaluating the transform can raise: never where it reads only
// names and properties (and parameters that are set).
bool transform_may_fail(const parser::Expr& transform, const ValueMap& params) {
  std::vector<std::string> read;
  if (!expr::never_fails(transform, false, read)) return true;
  return std::any_of(read.begin(), read.end(),
                     [&](const std::string& p) { return params.find(p) == nullptr; });
}

// size() of a comprehension of one hop whose transform cannot fail: the
// start node's relationships of the hop on the adjacency snapshot, read as
// the statement's read transaction sees them. None in a writing statement
// (the snapshot holds no uncommitted write), where the row binds the hop's
// relationship or end node name already, or for any other comprehension.
std::optional<std::expected<Value, std::string>> count_degree(
    const exec::QueryContext& query, const lmdb::Txn* txn, const ValueMap& params,
    const expr::VarMap& bindings, const parser::Expr::PatternComprehension& pc, uint64_t start) {
  if (txn == nullptr || !txn->read_only()) return std::nullopt;
  std::optional<DegreeHop> hop = degree_hop(pc);
  if (!hop || transform_may_fail(*pc.transform, params)) return std::nullopt;
  // A name the row binds already constrains the match: it is matched.
  for (const std::string& name : hop->new_names) {
    const row::RowSlot* slot = bindings.get(name);
    if (slot && !slot->is_empty()) return std::nullopt;
  }
  algo::NeighbourCountOptions options;
  options.type = hop->rel_type;
  options.target_labels = hop->end_labels;
  options.incoming = hop->incoming;
  options.both = hop->undirected;
  const uint64_t one[] = {start};
  auto counts = algo::batch_neighbour_counts(query.statement, txn, one, options);
  if (!counts) return std::unexpected(counts.error().to_string());
  return Value::uint((*counts)[0].first);
}

}  // namespace

std::optional<DegreeHop> degree_hop(const parser::Expr::PatternComprehension& pc) {
  if (!pc.pattern || pc.predicate || !pc.outer_names.empty()) return std::nullopt;
  const parser::Pattern& pattern = *pc.pattern;
  if (pattern.path_variable || pattern.rels.size() != 1 || !pattern.node.variable ||
      !pattern.node.labels.empty() || pattern.node.properties) {
    return std::nullopt;
  }
  const parser::PatternStep& step = pattern.rels[0];
  const parser::RelationshipPattern& rel = step.rel;
  if (rel.range || (rel.properties && !rel.properties->empty()) || step.node.properties) {
    return std::nullopt;
  }
  if (rel.rel_type && rel.rel_type->find('|') != std::string::npos) return std::nullopt;
  const std::string& start = *pattern.node.variable;
  if ((rel.variable && *rel.variable == start) ||
      (step.node.variable &&
       (*step.node.variable == start || step.node.variable == rel.variable))) {
    return std::nullopt;
  }
  DegreeHop hop{start, rel.rel_type, rel.is_incoming, rel.is_undirected, step.node.labels, {}};
  if (rel.variable) hop.new_names.push_back(*rel.variable);
  if (step.node.variable) hop.new_names.push_back(*step.node.variable);
  return hop;
}

RowsResult filter_pattern_node(const PipelineContext& ctx, Rows rows, const std::string& var,
                               const std::vector<std::string>& labels,
                               const std::optional<parser::PropertyMap>& props) {
  if (labels.empty() && (!props || props->empty())) return rows;
  const expr::EvalContext ectx = ctx.eval();
  Rows out;
  for (Row& row : rows) {
    std::optional<uint64_t> id = bound_node(row.get(var));
    if (!id) continue;
    if (!labels.empty()) {
      QF_ASSIGN_OR_RETURN(std::vector<std::string> have,
                          expr::node_labels(ctx.caches(), ctx.graph, ctx.txn, *id));
      bool all = std::all_of(labels.begin(), labels.end(), [&](const std::string& l) {
        return std::find(have.begin(), have.end(), l) != have.end();
      });
      if (!all) continue;
    }
    bool keep = true;
    if (props && !props->empty()) {
      QF_ASSIGN_OR_RETURN(std::optional<Value> stored,
                          expr::node_properties(ctx.caches(), ctx.graph, ctx.txn, *id));
      if (!stored) return std::unexpected("node not found: " + std::to_string(*id));
      for (const auto& [name, e] : *props) {
        QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, row, e));
        const Value* have = property_of(stored, name);
        if (!(have ? *have == v : v.is_null())) {
          keep = false;
          break;
        }
      }
    }
    if (keep) out.push_back(std::move(row));
  }
  return out;
}

std::expected<Value, std::string> eval_pattern_comprehension(
    const exec::QueryContext& query, const lmdb::Txn* txn, const ValueMap& params,
    const expr::VarMap& bindings, const parser::Expr::PatternComprehension& pc, bool count_only) {
  const parser::Pattern& pattern = *pc.pattern;
  const Value none = count_only ? Value::uint(0) : Value::list({});
  if (!pattern.node.variable) return none;
  std::string current = *pattern.node.variable;
  std::optional<uint64_t> first = bound_node(bindings.get(current));
  if (!first) return none;
  if (count_only) {
    if (auto degree = count_degree(query, txn, params, bindings, pc, *first)) {
      return std::move(*degree);
    }
  }
  PipelineContext ctx(query, params, std::make_shared<binding::SlotLayout>(), nullptr, txn);
  Row start(ctx.layout);
  bindings.for_each(
      [&](std::string_view name, const row::RowSlot& slot) { start.set(name, slot); });
  start.set(current, row::RowSlot::node(*first));

  Rows rows;
  rows.push_back(std::move(start));
  QF_ASSIGN_OR_RETURN(rows, filter_pattern_node(ctx, std::move(rows), current, pattern.node.labels,
                                                pattern.node.properties));
  auto rel_names = std::make_shared<std::vector<std::string>>();
  uint64_t counter = 0;
  // The comprehension's own path: its first step starts it, whatever path
  // the enclosing row holds under the name.
  const std::string path_var = "_path_pc";
  for (const parser::PatternStep& step : pattern.rels) {
    if (rows.empty()) break;
    ExecOp::Expand op;
    op.src_var = current;
    op.rel_var = step.rel.variable ? *step.rel.variable : generated("__pc_rel_", counter);
    op.dst_var = step.node.variable ? *step.node.variable : generated("__pc_node_", counter);
    op.rel_type = step.rel.rel_type;
    op.is_incoming = step.rel.is_incoming;
    op.is_undirected = step.rel.is_undirected;
    if (step.rel.range) {
      op.is_var_length = true;
      op.min_hops = step.rel.range->min.value_or(1);
      op.max_hops = step.rel.range->max ? *step.rel.range->max : UINT64_MAX;
    }
    op.unique_rels = binding::NameList::prefix(rel_names, rel_names->size());
    op.needs_path = pattern.path_variable.has_value();
    op.path_var = path_var;
    op.starts_path = rel_names->empty();
    QF_ASSIGN_OR_RETURN(rows, expand_batch(ctx, std::move(rows), op));
    rel_names->push_back(op.rel_var);
    if (step.rel.properties && !step.rel.properties->empty()) {
      QF_ASSIGN_OR_RETURN(rows, filter_relationship_properties(ctx, std::move(rows), op.rel_var,
                                                               *step.rel.properties));
    }
    QF_ASSIGN_OR_RETURN(rows, filter_pattern_node(ctx, std::move(rows), op.dst_var,
                                                  step.node.labels, step.node.properties));
    current = op.dst_var;
  }

  const expr::EvalContext ectx = ctx.eval();
  const bool evaluates = !count_only || transform_may_fail(*pc.transform, params);
  uint64_t count = 0;
  ValueList out;
  for (Row& row : rows) {
    if (pattern.path_variable) {
      if (pattern.rels.empty()) {
        QF_ASSIGN_OR_RETURN(Value n, node_value(ctx, *first));
        row.set(*pattern.path_variable, expr::path_map({std::move(n)}, {}));
      } else if (const row::RowSlot* p = row.get(path_var); p && !p->is_empty()) {
        row.set(*pattern.path_variable, row::RowSlot(*p));
      }
    }
    if (pc.predicate) {
      QF_ASSIGN_OR_RETURN(Value keep, expr::eval(ectx, row, *pc.predicate));
      if (!(keep.is_bool() && keep.as_bool())) continue;
    }
    ++count;
    if (!evaluates) continue;
    QF_ASSIGN_OR_RETURN(Value v, expr::eval(ectx, row, *pc.transform));
    if (!count_only) out.push_back(std::move(v));
  }
  if (count_only) return Value::uint(count);
  return Value::list(std::move(out));
}

expr::EvalResult pattern_comprehension_routine(const expr::EvalContext& ctx,
                                               const expr::VarMap& bindings,
                                               const parser::Expr::PatternComprehension& pc,
                                               bool count_only) {
  if (!ctx.query) return std::unexpected(std::string("pattern comprehension needs a statement"));
  return eval_pattern_comprehension(*ctx.query, ctx.txn,
                                    ctx.params ? *ctx.params : ctx.query->params(), bindings, pc,
                                    count_only);
}

}  // namespace quilfen::read
