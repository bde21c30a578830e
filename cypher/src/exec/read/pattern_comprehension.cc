// Pattern comprehensions: [(a)-[r]->(b) WHERE ... | expr] matched step by
// step from an already bound node on a private batch of rows, reusing the
// row pipeline's relationship expansion (one neighbour lookup per step).
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "base/interrupt.h"
#include "base/try.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/never_fails.h"
#include "exec/expr/value_model.h"
#include "exec/expr/var_map.h"
#include "exec/read/expansion.h"
#include "exec/read/pattern_comprehension.h"
#include "exec/row/entity_maps.h"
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

// The relationships a name bound outside the comprehension holds: one id,
// or a variable-length step's list; empty for a name bound to anything
// else (null, another value), which no match can equal.
std::optional<std::vector<uint64_t>> outer_relationships(const row::RowSlot* slot) {
  if (!slot || slot->is_empty()) return std::nullopt;
  if (const uint64_t* id = slot->relationship_id()) return std::vector<uint64_t>{*id};
  if (const auto* list = slot->relationship_ids()) return *list;
  if (const Value* v = slot->value()) {
    auto e = row::entity_id(*v);
    if (e && !e->first) return std::vector<uint64_t>{e->second};
  }
  return std::vector<uint64_t>{};
}

// Keeps the rows whose step bound `rel_var` to exactly `wanted`: a name
// bound outside the comprehension constrains its step, as a bound end
// node does.
Rows keep_bound_relationships(Rows rows, const std::string& rel_var,
                              const std::vector<uint64_t>& wanted) {
  Rows out;
  for (Row& row : rows) {
    const row::RowSlot* slot = row.get(rel_var);
    const uint64_t* id = slot ? slot->relationship_id() : nullptr;
    const auto* list = slot && !id ? slot->relationship_ids() : nullptr;
    const bool same = id ? wanted.size() == 1 && wanted[0] == *id : list && *list == wanted;
    if (same && !wanted.empty()) out.push_back(std::move(row));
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

// A comprehension of one hop whose transform cannot fail, with the count
// of its start node's relationships on the adjacency snapshot, read as the
// statement's read transaction sees them. None in a writing statement (the
// snapshot holds no uncommitted write) and for any other comprehension.
struct CountedHop {
  DegreeHop hop;
  algo::NeighbourCountOptions options;
};
std::optional<CountedHop> counted_hop(const lmdb::Txn* txn, const ValueMap& params,
                                      const parser::Expr::PatternComprehension& pc) {
  if (txn == nullptr || !txn->read_only()) return std::nullopt;
  std::optional<DegreeHop> hop = degree_hop(pc);
  if (!hop || transform_may_fail(*pc.transform, params)) return std::nullopt;
  CountedHop counted{std::move(*hop), {}};
  counted.options.type = counted.hop.rel_type;
  counted.options.target_labels = counted.hop.end_labels;
  counted.options.incoming = counted.hop.incoming;
  counted.options.both = counted.hop.undirected;
  return counted;
}

// Whether the bindings hold one of the names the hop binds anew: a name
// bound already constrains the match, so it is matched, not counted.
template <class Bindings>
bool binds_new_name(const DegreeHop& hop, const Bindings& bindings) {
  return std::any_of(hop.new_names.begin(), hop.new_names.end(), [&](const std::string& name) {
    const row::RowSlot* slot = bindings.get(name);
    return slot && !slot->is_empty();
  });
}
// The same over rows: `memos` (one per new name) find each name's slot once.
bool binds_new_name(const DegreeHop& hop, const Row& row, std::span<const base::SlotMemo> memos) {
  for (size_t i = 0; i < hop.new_names.size(); ++i) {
    if (row.get(hop.new_names[i], memos[i]) != nullptr) return true;
  }
  return false;
}

// size() of a counted hop (counted_hop) from one start node; none where it
// is matched instead.
std::optional<std::expected<Value, std::string>> count_degree(
    const exec::QueryContext& query, const lmdb::Txn* txn, const ValueMap& params,
    const expr::VarMap& bindings, const parser::Expr::PatternComprehension& pc, uint64_t start) {
  std::optional<CountedHop> counted = counted_hop(txn, params, pc);
  if (!counted || binds_new_name(counted->hop, bindings)) return std::nullopt;
  const uint64_t one[] = {start};
  auto counts = algo::batch_neighbour_counts(query.statement, txn, one, counted->options);
  if (!counts) return std::unexpected(counts.error().to_string());
  return Value::uint((*counts)[0].first);
}

// The parameters an evaluation reads: its own, else its statement's.
const ValueMap& params_of(const expr::EvalContext& ctx) {
  return ctx.params ? *ctx.params : ctx.query->params();
}

expr::EvalResult evaluate_one(const expr::EvalContext& ctx, const expr::VarMap& bindings,
                              const parser::Expr::PatternComprehension& pc, bool count_only) {
  if (!ctx.query) return std::unexpected(std::string("pattern comprehension needs a statement"));
  return eval_pattern_comprehension(*ctx.query, ctx.txn, params_of(ctx), bindings, pc, count_only);
}

// size() of a counted hop over many rows: their start nodes counted in one
// call, as count_degree counts one. A row without a start node counts 0, as
// evaluation gives; a row binding a new name, and every row when the call
// fails, is left to evaluate_one, which gives its own answer or error.
std::expected<bool, std::string> count_sizes(const expr::EvalContext& ctx,
                                             const parser::Expr::PatternComprehension& pc,
                                             std::span<const Row> rows,
                                             std::vector<std::optional<uint64_t>>& counts) {
  if (!ctx.query) return false;
  std::optional<CountedHop> counted = counted_hop(ctx.txn, params_of(ctx), pc);
  if (!counted) return false;
  counts.assign(rows.size(), std::nullopt);
  std::vector<uint64_t> starts;
  std::vector<size_t> at;
  const base::SlotMemo start_memo;
  const std::vector<base::SlotMemo> new_memos(counted->hop.new_names.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    std::optional<uint64_t> start = row::bound_node(rows[r].get(counted->hop.start, start_memo));
    if (!start) {
      counts[r] = 0;
    } else if (!binds_new_name(counted->hop, rows[r], new_memos)) {
      starts.push_back(*start);
      at.push_back(r);
    }
  }
  if (starts.empty()) return true;
  auto n = algo::batch_neighbour_counts(ctx.query->statement, ctx.txn, starts, counted->options);
  if (!n) {
    if (n.error().kind() == graph::GraphError::Kind::Interrupted) {
      return std::unexpected(base::interrupted_error());
    }
    counts.assign(rows.size(), std::nullopt);
    return true;
  }
  for (size_t k = 0; k < at.size(); ++k) counts[at[k]] = (*n)[k].first;
  return true;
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
    const std::optional<std::vector<uint64_t>> bound =
        step.rel.variable ? outer_relationships(bindings.get(*step.rel.variable)) : std::nullopt;
    QF_ASSIGN_OR_RETURN(rows, expand_batch(ctx, std::move(rows), op));
    if (bound) rows = keep_bound_relationships(std::move(rows), op.rel_var, *bound);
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

const expr::PatternRoutines& pattern_routines() {
  static constexpr expr::PatternRoutines kRoutines{&evaluate_one, &count_sizes};
  return kRoutines;
}

}  // namespace quilfen::read
