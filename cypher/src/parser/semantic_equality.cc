/*
 * Compares two syntax trees by walking them in step and stopping at the first difference. expr_eq
 * and literal_eq wrap their recursive workers in a stack guard, and the workers call back through
 * these public functions, so each nesting level is guarded. Patterns, property maps and child
 * boxes have helpers of their own that lead back to expr_eq. Nothing is normalised first: a + b
 * differs from b + a, and two comprehensions that differ just in the local variable's name are
 * unequal.
 */
#include "parser/semantic_equality.h"

#include "base/stack_guard.h"

namespace quilfen::parser {

namespace {

bool literal_eq_impl(const Literal& a, const Literal& b);

bool box_eq(const Box<Expr>& a, const Box<Expr>& b) {
  // Two absent children are equal; an absent one and a present one are not. Past this line both
  // can be dereferenced.
  if (!a || !b) return !a && !b;
  return expr_eq(*a, *b);
}

bool exprs_eq(const std::vector<Expr>& a, const std::vector<Expr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!expr_eq(a[i], b[i])) return false;
  }
  return true;
}

bool props_eq(const std::optional<PropertyMap>& a, const std::optional<PropertyMap>& b) {
  // A missing map and an empty one count as different.
  if (!a || !b) return !a && !b;
  // With equal sizes, finding each key of `a` in `b` is enough, so the iteration order has no
  // influence: {x: 1} against {y: 1} passes the size test and fails on the lookup.
  if (a->size() != b->size()) return false;
  for (const auto& [key, value] : *a) {
    auto it = b->find(key);
    if (it == b->end() || !expr_eq(value, it->second)) return false;
  }
  return true;
}

bool node_eq(const NodePattern& a, const NodePattern& b) {
  return a.variable == b.variable && a.labels == b.labels && props_eq(a.properties, b.properties);
}

bool range_eq(const std::optional<RelRange>& a, const std::optional<RelRange>& b) {
  if (!a || !b) return !a && !b;
  return a->min == b->min && a->max == b->max;
}

bool rel_eq(const RelationshipPattern& a, const RelationshipPattern& b) {
  return a.variable == b.variable && a.rel_type == b.rel_type && a.is_incoming == b.is_incoming &&
         a.is_undirected == b.is_undirected && range_eq(a.range, b.range) &&
         props_eq(a.properties, b.properties);
}

bool agg_func_eq(const AggFunc& a, const AggFunc& b) {
  if (a.kind != b.kind) return false;
  // A percentile carries an expression to compare; the other kinds are told apart by DISTINCT, so
  // count(x) and count(DISTINCT x) are unequal.
  if (a.is_percentile()) return box_eq(a.percentile, b.percentile);
  return a.distinct == b.distinct;
}

bool expr_eq_impl(const Expr& a, const Expr& b) {
  // This test lets every branch below read `b` as the variant found in `a` without asking again.
  if (a.index() != b.index()) return false;
  if (const auto* x = a.as<Expr::Prop>()) {
    const auto& y = b.get<Expr::Prop>();
    return x->variable == y.variable && x->key == y.key;
  }
  if (const auto* x = a.as<Expr::Literal>())
    return literal_eq(x->value, b.get<Expr::Literal>().value);
  if (const auto* x = a.as<Expr::Param>()) return x->name == b.get<Expr::Param>().name;
  if (a.is<Expr::CountStar>()) return true;
  if (const auto* x = a.as<Expr::Agg>()) {
    const auto& y = b.get<Expr::Agg>();
    return agg_func_eq(x->func, y.func) && box_eq(x->arg, y.arg);
  }
  if (const auto* x = a.as<Expr::Quantifier>()) {
    const auto& y = b.get<Expr::Quantifier>();
    return x->kind == y.kind && x->variable == y.variable && box_eq(x->list, y.list) &&
           box_eq(x->predicate, y.predicate);
  }
  if (const auto* x = a.as<Expr::FunctionCall>()) {
    const auto& y = b.get<Expr::FunctionCall>();
    // Names compare as stored, without lowering: calls stored as ABS(x) and abs(x) are unequal,
    // though is_known_function takes both.
    return x->name == y.name && exprs_eq(x->args, y.args);
  }
  if (const auto* x = a.as<Expr::BinaryOp>()) {
    const auto& y = b.get<Expr::BinaryOp>();
    return x->op == y.op && box_eq(x->left, y.left) && box_eq(x->right, y.right);
  }
  if (const auto* x = a.as<Expr::IsNull>())
    return box_eq(x->operand, b.get<Expr::IsNull>().operand);
  if (const auto* x = a.as<Expr::IsNotNull>()) {
    return box_eq(x->operand, b.get<Expr::IsNotNull>().operand);
  }
  if (const auto* x = a.as<Expr::Not>()) return box_eq(x->operand, b.get<Expr::Not>().operand);
  if (const auto* x = a.as<Expr::Case>()) {
    const auto& y = b.get<Expr::Case>();
    // The arm counts must agree before the loop, which indexes y's arms with x's count.
    if (!box_eq(x->subject, y.subject) || x->arms.size() != y.arms.size()) return false;
    for (size_t i = 0; i < x->arms.size(); ++i) {
      if (!expr_eq(x->arms[i].when, y.arms[i].when) || !expr_eq(x->arms[i].then, y.arms[i].then)) {
        return false;
      }
    }
    return box_eq(x->else_expr, y.else_expr);
  }
  if (const auto* x = a.as<Expr::Subscript>()) {
    const auto& y = b.get<Expr::Subscript>();
    return box_eq(x->expr, y.expr) && box_eq(x->index, y.index);
  }
  if (const auto* x = a.as<Expr::Slice>()) {
    const auto& y = b.get<Expr::Slice>();
    return box_eq(x->expr, y.expr) && box_eq(x->start, y.start) && box_eq(x->end, y.end);
  }
  if (const auto* x = a.as<Expr::ListComprehension>()) {
    const auto& y = b.get<Expr::ListComprehension>();
    return x->variable == y.variable && box_eq(x->list, y.list) &&
           box_eq(x->predicate, y.predicate) && box_eq(x->transform, y.transform);
  }
  if (const auto* x = a.as<Expr::PatternComprehension>()) {
    const auto& y = b.get<Expr::PatternComprehension>();
    // Two comprehensions that both lack a pattern go on to their predicate and transform; one
    // pattern against none ends the comparison.
    if (!x->pattern || !y.pattern) {
      if (x->pattern || y.pattern) return false;
    } else if (!pattern_eq(*x->pattern, *y.pattern)) {
      return false;
    }
    return box_eq(x->predicate, y.predicate) && box_eq(x->transform, y.transform);
  }
  if (const auto* x = a.as<Expr::Reduce>()) {
    const auto& y = b.get<Expr::Reduce>();
    return x->accumulator == y.accumulator && x->variable == y.variable &&
           box_eq(x->initial, y.initial) && box_eq(x->list, y.list) &&
           box_eq(x->expression, y.expression);
  }
  // HasLabel is the one variant left; a new variant needs its own branch above, or it would be
  // read as a HasLabel here.
  const auto& x = a.get<Expr::HasLabel>();
  const auto& y = b.get<Expr::HasLabel>();
  return x.variable == y.variable && x.label == y.label;
}

}  // namespace

bool literal_eq(const Literal& a, const Literal& b) {
  return base::with_stack_guard([&] { return literal_eq_impl(a, b); });
}

namespace {

bool literal_eq_impl(const Literal& a, const Literal& b) {
  // Different variants are unequal whatever they hold, so the integer 1 and the float 1.0 do not
  // match.
  if (a.index() != b.index()) return false;
  if (const auto* x = a.as<Literal::Str>()) return x->value == b.get<Literal::Str>().value;
  if (const auto* x = a.as<Literal::Int>()) return x->value == b.get<Literal::Int>().value;
  if (const auto* x = a.as<Literal::Float>()) return x->value == b.get<Literal::Float>().value;
  if (const auto* x = a.as<Literal::Bool>()) return x->value == b.get<Literal::Bool>().value;
  if (a.is<Literal::Null>()) return true;
  const auto& xs = a.get<Literal::List>().items;
  const auto& ys = b.get<Literal::List>().items;
  if (xs.size() != ys.size()) return false;
  // Lists compare position by position: [1, 2] and [2, 1] are unequal.
  for (size_t i = 0; i < xs.size(); ++i) {
    if (!literal_eq(xs[i], ys[i])) return false;
  }
  return true;
}

}  // namespace

bool pattern_eq(const Pattern& a, const Pattern& b) {
  // The step counts must agree before the loop, which indexes the steps of `b` with the count of
  // `a`; (a)-->(b) and (a)-->(b)-->(c) already differ here.
  if (a.path_variable != b.path_variable || !node_eq(a.node, b.node) ||
      a.rels.size() != b.rels.size()) {
    return false;
  }
  for (size_t i = 0; i < a.rels.size(); ++i) {
    if (!rel_eq(a.rels[i].rel, b.rels[i].rel) || !node_eq(a.rels[i].node, b.rels[i].node)) {
      return false;
    }
  }
  return true;
}

bool expr_eq(const Expr& a, const Expr& b) {
  return base::with_stack_guard([&] { return expr_eq_impl(a, b); });
}

}  // namespace quilfen::parser
