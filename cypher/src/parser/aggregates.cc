/*
 * Searches an expression tree depth first and stops at the first count(*) or aggregate call it
 * meets. contains_impl tests one node and then its children, and each descent goes back through
 * contains_aggregate, so every nesting level passes the stack guard.
 */
#include "parser/aggregates.h"

#include "base/stack_guard.h"

namespace quilfen::logical {

namespace {

using parser::Expr;

// An absent box holds no aggregate, so callers can pass optional parts, such as a slice bound,
// untested.
bool box_contains(const parser::Box<Expr>& e) { return e && contains_aggregate(*e); }

bool contains_impl(const Expr& e) {
  if (e.is<Expr::CountStar>() || e.is<Expr::Agg>()) return true;
  if (parser::any_operand(e, contains_aggregate)) return true;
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
  return base::with_stack_guard([&] { return contains_impl(e); });
}

}  // namespace quilfen::logical
