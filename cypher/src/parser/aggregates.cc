#include "parser/aggregates.h"

#include "parser/stack_guard.h"

namespace quilfen::logical {

namespace {

using parser::Expr;

bool box_contains(const parser::Box<Expr>& e) { return e && contains_aggregate(*e); }

bool contains_impl(const Expr& e) {
  if (e.is<Expr::CountStar>() || e.is<Expr::Agg>()) return true;
  if (const auto* f = e.as<Expr::FunctionCall>()) {
    for (const Expr& arg : f->args) {
      if (contains_aggregate(arg)) return true;
    }
    return false;
  }
  if (const auto* b = e.as<Expr::BinaryOp>()) return box_contains(b->left) || box_contains(b->right);
  if (const auto* s = e.as<Expr::Subscript>()) return box_contains(s->expr) || box_contains(s->index);
  if (const auto* n = e.as<Expr::IsNull>()) return box_contains(n->operand);
  if (const auto* n = e.as<Expr::IsNotNull>()) return box_contains(n->operand);
  if (const auto* n = e.as<Expr::Not>()) return box_contains(n->operand);
  if (const auto* c = e.as<Expr::Case>()) {
    if (box_contains(c->subject)) return true;
    for (const parser::CaseArm& arm : c->arms) {
      if (contains_aggregate(arm.when) || contains_aggregate(arm.then)) return true;
    }
    return box_contains(c->else_expr);
  }
  if (const auto* s = e.as<Expr::Slice>()) {
    return box_contains(s->expr) || box_contains(s->start) || box_contains(s->end);
  }
  if (const auto* q = e.as<Expr::Quantifier>()) {
    return box_contains(q->list) || box_contains(q->predicate);
  }
  if (const auto* l = e.as<Expr::ListComprehension>()) {
    return box_contains(l->list) || box_contains(l->predicate) || box_contains(l->transform);
  }
  if (const auto* r = e.as<Expr::Reduce>()) {
    return box_contains(r->initial) || box_contains(r->list) || box_contains(r->expression);
  }
  // Prop, Literal, Param, HasLabel; a pattern comprehension is not entered.
  return false;
}

}  // namespace

bool contains_aggregate(const parser::Expr& e) {
  return parser::with_stack_guard([&] { return contains_impl(e); });
}

}  // namespace quilfen::logical
