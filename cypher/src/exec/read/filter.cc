#include "exec/read/filter.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/try.h"
#include "binding/variables.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/eval.h"
#include "exec/read/expansion.h"
#include "plan/optimize/push_down.h"

namespace quilfen::read {

using logical::FilterPredicate;
using CondKind = FilterCondition::Kind;
// The (relationship, end node) pairs of each source node.
using NeighbourLists = std::unordered_map<uint64_t, std::vector<std::pair<uint64_t, uint64_t>>>;

std::expected<FilterCondition, std::string> filter_expr_to_where_clause(
    const FilterPredicate& predicate) {
  return std::visit(
      [](const auto& p) -> std::expected<FilterCondition, std::string> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, FilterPredicate::HasLabel>) {
          return std::unexpected(
              std::string("internal error: a label test has no filter condition"));
        } else if constexpr (std::is_same_v<T, FilterPredicate::Expr>) {
          return FilterCondition{CondKind::Expr, &p.expr, nullptr};
        } else {
          return FilterCondition{static_cast<CondKind>(T::op), &p.left, &p.right};
        }
      },
      predicate.v);
}

namespace {

// Whether a and b compare as a comparison condition of that kind asks.
bool compares(CondKind kind, const Value& a, const Value& b) {
  if (kind == CondKind::Eq || kind == CondKind::Ne) {
    Value eq = expr::values_equal(a, b);
    if (!eq.is_bool()) return false;
    return kind == CondKind::Eq ? eq.as_bool() : !eq.as_bool();
  }
  expr::Order o = expr::compare_values(a, b);
  switch (kind) {
    case CondKind::Lt: return o == expr::Order::Less;
    case CondKind::Gt: return o == expr::Order::Greater;
    case CondKind::Le: return o == expr::Order::Less || o == expr::Order::Equal;
    case CondKind::Ge: return o == expr::Order::Greater || o == expr::Order::Equal;
    default: return false;
  }
}

// A comparison of one property of the hop's relationship with a side that
// reads neither the relationship nor the new node (r.w < 100, r.w = a.x).
struct RelPropertyTest {
  const std::string* key = nullptr;
  const parser::Expr* other = nullptr;
  bool property_on_left = true;
};

std::optional<RelPropertyTest> rel_property_test(const FilterCondition& c,
                                                 const logical::ops::Hop& op) {
  if (c.kind == CondKind::Expr) return std::nullopt;
  for (bool left : {true, false}) {
    const parser::Expr* side = left ? c.left : c.right;
    const parser::Expr* other = left ? c.right : c.left;
    const auto* p = side->as<parser::Expr::Prop>();
    if (!p || p->key.empty() || p->variable != op.rel_var) continue;
    binding::VariableSet vars;
    binding::collect_variables(*other, vars);
    if (vars.contains(op.rel_var) || vars.contains(op.dst_var)) continue;
    return RelPropertyTest{&p->key, other, left};
  }
  return std::nullopt;
}

// The hops the row's source node offers; none when the source is unbound or
// has no relationship of the hop's type.
const NeighbourLists::mapped_type* source_hops(const Row& r, const ExecOp::ExpandFilter& op,
                                               const NeighbourLists& neighbours) {
  const row::RowSlot* s = r.get(op.src_var);
  const uint64_t* src = s ? s->node_id() : nullptr;
  if (!src) return nullptr;
  auto it = neighbours.find(*src);
  return it == neighbours.end() ? nullptr : &it->second;
}

// Whether the row may take the hop: a relationship the pattern has not bound
// already, onto the far node when the row binds it (bound_dst).
bool hop_allowed(const PipelineContext& ctx, const Row& r, const ExecOp::ExpandFilter& op,
                 const row::RowSlot* bound_dst, uint64_t rel, uint64_t dst) {
  if (holds_rel_id(ctx, r, op.unique_rels, rel)) return false;
  if (!bound_dst) return true;
  const uint64_t* d = bound_dst->node_id();
  return d && *d == dst;
}

// expand_with_filter for a RelPropertyTest: the hop's relationships are
// gathered first and their property read for all of them at once; a row is
// copied only for a relationship that passes. The other side is evaluated
// once per input row that has a relationship to test.
std::expected<std::vector<Row>, std::string> expand_on_rel_property(
    const PipelineContext& ctx, std::vector<Row> rows, const ExecOp::ExpandFilter& op,
    const NeighbourLists& neighbours, CondKind kind, const RelPropertyTest& test) {
  struct Candidate {
    size_t row;
    uint64_t rel, dst;
  };
  std::vector<Candidate> candidates;
  std::vector<uint64_t> rels;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const auto* hops = source_hops(r, op, neighbours);
    if (!hops) continue;
    const row::RowSlot* bound_dst = r.get(op.dst_var);
    for (const auto& [rel, dst] : *hops) {
      if (!hop_allowed(ctx, r, op, bound_dst, rel, dst)) continue;
      candidates.push_back({i, rel, dst});
      rels.push_back(rel);
    }
  }
  const expr::EvalContext ectx = ctx.eval();
  QF_ASSIGN_OR_RETURN(auto values,
                      expr::relationship_property_values(ctx.caches(), ctx.graph, ctx.txn, rels,
                                                         *test.key, ectx.interrupt()));
  std::vector<Row> out;
  Value other;
  for (size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    if (k == 0 || candidates[k - 1].row != c.row) {
      QF_ASSIGN_OR_RETURN(other, expr::eval(ectx, rows[c.row], *test.other));
    }
    if (!values[k]) return std::unexpected(expr::edge_not_found_error(c.rel));
    const bool keep = test.property_on_left ? compares(kind, *values[k], other)
                                            : compares(kind, other, *values[k]);
    if (!keep) continue;
    Row copy = rows[c.row];
    copy.set(op.rel_var, row::RowSlot::relationship(c.rel));
    copy.set(op.dst_var, row::RowSlot::node(c.dst));
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace

bool filters_relationship_property_in_batch(const logical::LogicalPlan::Filter& f) {
  const logical::LogicalPlan::Expand* hop = filtered_hop(f);
  if (!hop) return false;
  std::expected<FilterCondition, std::string> cond = filter_expr_to_where_clause(f.expression);
  return cond && rel_property_test(*cond, *hop).has_value();
}

std::expected<bool, std::string> eval_filter_condition(const expr::EvalContext& ctx, const Row& row,
                                                       const FilterCondition& c) {
  if (c.kind == CondKind::Expr) {
    QF_ASSIGN_OR_RETURN(Value v, expr::eval(ctx, row, *c.left));
    return v.is_bool() && v.as_bool();
  }
  QF_ASSIGN_OR_RETURN(Value a, expr::eval(ctx, row, *c.left));
  QF_ASSIGN_OR_RETURN(Value b, expr::eval(ctx, row, *c.right));
  return compares(c.kind, a, b);
}

std::expected<std::vector<Row>, std::string> expand_with_filter(const PipelineContext& ctx,
                                                                std::vector<Row> rows,
                                                                const ExecOp::ExpandFilter& op) {
  const binding::VariableSet vars = optimize::predicate_variables(op.predicate);
  const bool looks_at_hop = vars.contains(op.rel_var) || vars.contains(op.dst_var);

  std::vector<uint64_t> sources;
  for (const Row& r : rows) {
    const row::RowSlot* s = r.get(op.src_var);
    if (const uint64_t* id = s ? s->node_id() : nullptr) sources.push_back(*id);
  }
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  QF_ASSIGN_OR_RETURN(auto triples,
                      neighbors_for_types(ctx, sources, op.rel_type, op.is_incoming ? 1 : 0));
  NeighbourLists neighbours;
  for (const auto& [src, rel, dst] : triples) neighbours[src].emplace_back(rel, dst);

  QF_ASSIGN_OR_RETURN(FilterCondition cond, filter_expr_to_where_clause(op.predicate));
  if (looks_at_hop) {
    if (auto test = rel_property_test(cond, op)) {
      return expand_on_rel_property(ctx, std::move(rows), op, neighbours, cond.kind, *test);
    }
  }
  const expr::EvalContext ectx = ctx.eval();
  std::vector<Row> out;
  for (Row& r : rows) {
    if (!looks_at_hop) {
      QF_ASSIGN_OR_RETURN(bool keep, eval_filter_condition(ectx, r, cond));
      if (!keep) continue;
    }
    const auto* hops = source_hops(r, op, neighbours);
    if (!hops) continue;
    const row::RowSlot* bound_dst = r.get(op.dst_var);
    for (const auto& [rel, dst] : *hops) {
      if (!hop_allowed(ctx, r, op, bound_dst, rel, dst)) continue;
      Row copy = r;
      copy.set(op.rel_var, row::RowSlot::relationship(rel));
      copy.set(op.dst_var, row::RowSlot::node(dst));
      if (looks_at_hop) {
        QF_ASSIGN_OR_RETURN(bool keep, eval_filter_condition(ectx, copy, cond));
        if (!keep) continue;
      }
      out.push_back(std::move(copy));
    }
  }
  return out;
}

}  // namespace quilfen::read
