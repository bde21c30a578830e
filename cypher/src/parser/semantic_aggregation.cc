/*
 * Walks expression trees to enforce where aggregates may stand and which variables may appear
 * beside them. Aggregate detection is the base: the argument check uses it to reject nesting, and
 * the WHERE check uses it to reject aggregation in a filter. The grouping walk is separate and
 * carries the grouping keys unchanged while its set of local names grows at each form that binds
 * variables. Recursion re-enters through stack-guarded wrappers, and the first failure ends a
 * check.
 */
#include "parser/semantic_aggregation.h"

#include "base/stack_guard.h"
#include "parser/semantic_equality.h"
#include "parser/semantic_kinds.h"

namespace quilfen::parser {

namespace {

// Operands are tested through the guarded has_aggregate, not this function, so each level of a
// deep tree passes the stack guard.
bool has_aggregate_impl(const Expr& e) {
  return e.is<Expr::CountStar>() || e.is<Expr::Agg>() || any_operand(e, has_aggregate);
}

CheckResult check_arguments_impl(const Expr& e) {
  if (const auto* a = e.as<Expr::Agg>()) {
    // Nesting is tested first, so an argument with both faults reports NestedAggregation. A null
    // argument passes both tests.
    if (a->arg && has_aggregate(*a->arg)) {
      return semantic_fail("NestedAggregation", "an aggregate may not contain another aggregate");
    }
    if (a->arg && has_nondeterministic_call(*a->arg)) {
      return semantic_fail("NonConstantExpression",
                           "an aggregate may not contain a non-deterministic "
                           "function");
    }
    // No descent is needed below an aggregate, since both tests have already searched its
    // argument.
    return check_ok();
  }
  return check_operands(e, check_aggregate_arguments);
}

// Holds references only, so the caller's keys and names must outlive the walk. Property accesses
// are compared with keys; bare variables and label tests can also pass by name.
struct GroupingContext {
  const std::vector<const Expr*>& keys;
  const NameSet& key_names;
};

CheckResult not_a_grouping_key(const std::string& variable) {
  return semantic_fail("AmbiguousAggregationExpression",
                       "variable '" + variable + "' is not a grouping key");
}

CheckResult grouping_walk(const Expr& e, const GroupingContext& ctx, const NameSet& locals);

CheckResult grouping_box(const Box<Expr>& e, const GroupingContext& ctx, const NameSet& locals) {
  return e ? grouping_walk(*e, ctx, locals) : check_ok();
}

// Returns a copy, so a name bound by one form stays invisible to its siblings and to the enclosing
// expression.
NameSet with_locals(const NameSet& locals, std::initializer_list<const std::string*> extra) {
  NameSet out = locals;
  for (const std::string* name : extra) out.insert(*name);
  return out;
}

CheckResult grouping_walk_impl(const Expr& e, const GroupingContext& ctx, const NameSet& locals) {
  // The walk stops at an aggregate, so variables inside its argument need no grouping key;
  // literals and parameters name no variable.
  if (e.is<Expr::CountStar>() || e.is<Expr::Agg>() || e.is<Expr::Literal>() ||
      e.is<Expr::Param>()) {
    return check_ok();
  }
  // An empty property key marks a bare variable. With n.name as the only key, n.name passes by
  // comparison, while n.age fails and reports n unless n is local.
  if (const auto* p = e.as<Expr::Prop>()) {
    for (const Expr* key : ctx.keys) {
      if (expr_eq(e, *key)) return check_ok();
    }
    if (p->key.empty() && ctx.key_names.contains(p->variable)) return check_ok();
    if (locals.contains(p->variable)) return check_ok();
    return not_a_grouping_key(p->variable);
  }
  if (const auto* h = e.as<Expr::HasLabel>()) {
    if (ctx.key_names.contains(h->variable) || locals.contains(h->variable)) return check_ok();
    return not_a_grouping_key(h->variable);
  }
  if (auto r = check_operands(e, [&](const Expr& x) { return grouping_walk(x, ctx, locals); });
      !r) {
    return r;
  }
  if (const auto* s = e.as<Expr::Slice>()) {
    if (auto r = grouping_box(s->expr, ctx, locals); !r) return r;
    if (auto r = grouping_box(s->start, ctx, locals); !r) return r;
    return grouping_box(s->end, ctx, locals);
  }
  // The list is walked with the outer names because the variable is bound only for the predicate.
  if (const auto* q = e.as<Expr::Quantifier>()) {
    if (auto r = grouping_box(q->list, ctx, locals); !r) return r;
    return grouping_box(q->predicate, ctx, with_locals(locals, {&q->variable}));
  }
  if (const auto* l = e.as<Expr::ListComprehension>()) {
    if (auto r = grouping_box(l->list, ctx, locals); !r) return r;
    // In [x IN xs | x + n.a], xs must pass without x being local; x then passes in the transform,
    // but n.a still needs a grouping key.
    NameSet inner = with_locals(locals, {&l->variable});
    if (auto r = grouping_box(l->predicate, ctx, inner); !r) return r;
    return grouping_box(l->transform, ctx, inner);
  }
  if (const auto* pc = e.as<Expr::PatternComprehension>()) {
    NameSet inner = locals;
    if (pc->pattern) {
      if (pc->pattern->path_variable) inner.insert(*pc->pattern->path_variable);
      for (const PatternStep& step : pc->pattern->rels) {
        if (step.rel.variable) inner.insert(*step.rel.variable);
        if (step.node.variable) inner.insert(*step.node.variable);
      }
    }
    if (auto r = grouping_box(pc->predicate, ctx, inner); !r) return r;
    return grouping_box(pc->transform, ctx, inner);
  }
  // The initial value and the list cannot see the accumulator or the variable; both become local
  // for the expression alone.
  if (const auto* r = e.as<Expr::Reduce>()) {
    if (auto res = grouping_box(r->initial, ctx, locals); !res) return res;
    if (auto res = grouping_box(r->list, ctx, locals); !res) return res;
    return grouping_box(r->expression, ctx, with_locals(locals, {&r->accumulator, &r->variable}));
  }
  // The operator forms, all of whose operands passed above.
  return check_ok();
}

CheckResult grouping_walk(const Expr& e, const GroupingContext& ctx, const NameSet& locals) {
  return base::with_stack_guard([&] { return grouping_walk_impl(e, ctx, locals); });
}

CheckResult check_where(const std::optional<WherePredicate>& where) {
  if (!where) return check_ok();
  bool found = false;
  if (const auto* w = where->as<WherePredicate::Expr>()) {
    found = has_aggregate(w->expr);
  } else {
    std::visit(
        [&](const auto& c) {
          // The lambda is instantiated for every alternative, so the Expr one, handled above
          // through its expr member, must be discarded at compile time. The others are searched on
          // both sides.
          if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, WherePredicate::Expr>) {
            found = has_aggregate(c.left) || has_aggregate(c.right);
          }
        },
        where->v);
  }
  if (found) return semantic_fail("InvalidAggregation", "aggregation is not allowed in WHERE");
  return check_ok();
}

}  // namespace

bool has_aggregate(const Expr& e) {
  return base::with_stack_guard([&] { return has_aggregate_impl(e); });
}

CheckResult check_aggregate_arguments(const Expr& e) {
  return base::with_stack_guard([&] { return check_arguments_impl(e); });
}

CheckResult check_grouping_keys(const Expr& e, const std::vector<const Expr*>& keys,
                                const NameSet& key_names, const NameSet& locals) {
  return grouping_walk(e, GroupingContext{keys, key_names}, locals);
}

// WHERE count(*) > 1 fails even after WITH, whereas WITH count(*) AS c WHERE c > 1 passes because
// c is only a variable there. Statements other than Query recurse into their parts.
CheckResult check_where_aggregation(const Statement& statement) {
  if (const auto* q = statement.as<Statement::Query>()) {
    if (auto r = check_where(q->where_clause); !r) return r;
    for (const Clause& clause : q->clauses) {
      if (auto m = match_part(clause)) {
        if (auto r = check_where(m->where_clause); !r) return r;
      } else if (const auto* w = clause.as<Clause::With>()) {
        if (auto r = check_where(w->where_clause); !r) return r;
      }
    }
    return check_ok();
  }
  if (auto r = check_parts(statement, check_where_aggregation)) return *r;
  return check_ok();
}

}  // namespace quilfen::parser
