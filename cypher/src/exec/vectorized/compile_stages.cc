// Stage predicates: which Filters the column pipeline decides itself (a
// label test, a comparison of node properties and constants, a condition
// over one node's properties, a node's degree compared with a constant) and
// how each is compiled.

#include <optional>
#include <utility>

#include "exec/expr/compare.h"
#include "exec/read/pattern_comprehension.h"
#include "exec/vectorized/compile_internal.h"

namespace quilfen::vectorized::compile_detail {

namespace {

// A constant, a property, or a node's identity: id(v), or v itself where
// `equality` (a node equals only itself, and orders with nothing).
std::optional<StageOperand> compile_operand(const Expr& e, bool equality) {
  if (is_constant(e)) return StageOperand{&e, {}};
  if (const Expr::Prop* p = property_access(e)) {
    return StageOperand{nullptr, {p->variable, p->key, std::nullopt}};
  }
  const std::optional<NodeKey> key = node_key(e);
  if (key && (key->kind == KeyKind::NodeId || (key->kind == KeyKind::Node && equality))) {
    return StageOperand{nullptr, {*key->variable, "", std::nullopt, true}};
  }
  return std::nullopt;
}

std::optional<StagePredicate> compile_compare(uint8_t op, uint8_t hint, const Expr& left,
                                              const Expr& right) {
  const auto c = static_cast<expr::ComparisonOp>(op);
  const bool equality = c == expr::ComparisonOp::Eq || c == expr::ComparisonOp::Ne;
  auto l = compile_operand(left, equality);
  auto r = compile_operand(right, equality);
  if (!l || !r) return std::nullopt;
  // A node equals only a node: beside an id or a constant it compares as a
  // node, which the ids would not tell.
  const bool node_left = l->property.identity && variable_alone(left);
  const bool node_right = r->property.identity && variable_alone(right);
  if (node_left != node_right) return std::nullopt;
  StagePredicate p;
  p.kind = StagePredicate::Kind::Compare;
  p.op = op;
  p.hint = hint;
  p.left = std::move(*l);
  p.right = std::move(*r);
  return p;
}

// Any other condition that reads the properties of variables (and
// constants) through the forms expr_uses_only allows: a whole boolean
// expression, or the two sides of a comparison when `right` is set.
std::optional<StagePredicate> compile_condition(const Expr& left, const Expr* right = nullptr,
                                                uint8_t op = 0) {
  std::vector<std::pair<std::string, std::string>> refs;
  collect_property_refs(left, refs);
  if (right) collect_property_refs(*right, refs);
  if (refs.empty()) return std::nullopt;
  std::vector<std::string> variables;
  for (const auto& [variable, key] : refs) {
    if (!is_name(variables, variable)) variables.push_back(variable);
  }
  if (!expr_uses_only(left, variables)) return std::nullopt;
  if (right && !expr_uses_only(*right, variables)) return std::nullopt;
  StagePredicate p;
  p.kind = StagePredicate::Kind::Condition;
  p.variable = variables[0];
  p.variables = std::move(variables);
  p.condition = &left;
  p.condition_right = right;
  p.op = op;
  return p;
}

// size([(a)-[:T]->(x) | x]): a pattern comprehension of one hop from the
// variable a (read::degree_hop) whose transform cannot fail (a name, a
// property or a constant): its size is the degree of a. The degree hop and
// a's name, or none.
std::optional<std::pair<DegreeHop, std::string>> degree_of(const Expr& e) {
  const auto* call = e.as<Expr::FunctionCall>();
  const Expr::PatternComprehension* pc = call ? parser::sized_comprehension(*call) : nullptr;
  if (!pc) return std::nullopt;
  std::optional<read::DegreeHop> shape = read::degree_hop(*pc);
  if (!shape) return std::nullopt;
  const Expr& t = *pc->transform;
  if (!is_constant(t) && !t.is<Expr::Prop>()) return std::nullopt;
  DegreeHop hop{std::move(shape->rel_type), shape->incoming, shape->undirected,
                std::move(shape->end_labels), std::move(shape->new_names)};
  return std::pair{std::move(hop), std::move(shape->start)};
}

std::optional<StagePredicate> compile_degree(uint8_t op, uint8_t hint, const Expr& left,
                                             const Expr& right) {
  const bool on_right = is_constant(left);
  const Expr& sized = on_right ? right : left;
  const Expr& constant = on_right ? left : right;
  if (!is_constant(constant)) return std::nullopt;
  auto degree = degree_of(sized);
  if (!degree) return std::nullopt;
  StagePredicate p;
  p.kind = StagePredicate::Kind::Degree;
  p.variable = std::move(degree->second);
  p.degree = std::move(degree->first);
  p.degree_on_right = on_right;
  p.op = op;
  p.hint = hint;
  p.right = StageOperand{&constant, {}};
  return p;
}

}  // namespace

std::optional<StagePredicate> compile_filter(const FilterPredicate& f) {
  if (const auto* h = f.as<FilterPredicate::HasLabel>()) {
    StagePredicate p;
    p.kind = StagePredicate::Kind::HasLabel;
    p.variable = h->variable;
    p.label = h->label;
    return p;
  }
  if (const auto* e = f.as<FilterPredicate::Expr>()) {
    if (const auto* h = e->expr.as<Expr::HasLabel>()) {
      StagePredicate p;
      p.kind = StagePredicate::Kind::HasLabel;
      p.variable = h->variable;
      p.label = h->label;
      return p;
    }
    const auto* b = e->expr.as<Expr::BinaryOp>();
    if (const std::optional<uint8_t> op = b ? stage_comparison(b->op) : std::nullopt) {
      if (auto p = compile_compare(*op, 0, *b->left, *b->right)) return p;
      if (auto p = compile_degree(*op, 0, *b->left, *b->right)) return p;
    }
    return compile_condition(e->expr);
  }
  return std::visit(
      [](const auto& c) -> std::optional<StagePredicate> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (requires {
                        T::op;
                        c.left;
                        c.right;
                      }) {
          const uint8_t op = *stage_comparison(T::op);
          auto p = compile_compare(op, 1, c.left, c.right);
          if (p) return p;
          p = compile_degree(op, 1, c.left, c.right);
          if (p) return p;
          return compile_condition(c.left, &c.right, op);
        } else {
          return std::nullopt;
        }
      },
      f.v);
}

}  // namespace quilfen::vectorized::compile_detail
