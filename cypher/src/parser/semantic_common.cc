/*
 * Works out which variable names clauses bind, projections keep and expressions use, each as an
 * update to a caller's NameSet or as a fresh one. scope_after_clauses starts with the query's own
 * patterns and runs advance_scope clause by clause, so each step sees the set the previous one
 * left. collect_variable_references walks an expression recursively; nested scopes gather into a
 * separate set, so their local names can be dropped without touching outer uses. The two message
 * builders at the end give the checks one wording per error.
 */
#include "parser/semantic_common.h"

#include "base/stack_guard.h"

namespace quilfen::parser {

namespace {

void collect_into(const Box<Expr>& e, NameSet& names) {
  if (e) collect_variable_references(*e, names);
}

// Collects `parts` into a fresh set, drops `locals`, adds the rest to `names`.
template <class F>
void collect_without_locals(NameSet& names, const std::vector<const std::string*>& locals,
                            F&& parts) {
  // The separate set keeps an outer use alive: in [x IN x | x + y] the list puts x into `names`,
  // the body gives {x, y}, x is erased from the body's set alone, and the result is {x, y}.
  NameSet inner;
  parts(inner);
  for (const std::string* local : locals) inner.erase(*local);
  // merge moves the nodes over; names already present stay behind in `inner`, which ends here.
  names.merge(inner);
}

void collect_property_references(const std::optional<PropertyMap>& props, NameSet& names) {
  if (!props) return;
  for (const auto& [key, value] : *props) collect_variable_references(value, names);
}

void collect_references_impl(const Expr& e, NameSet& names) {
  if (const auto* p = e.as<Expr::Prop>()) {
    names.insert(p->variable);
  } else if (const auto* h = e.as<Expr::HasLabel>()) {
    names.insert(h->variable);
  } else if (const auto* a = e.as<Expr::Agg>()) {
    collect_into(a->arg, names);
  } else if (const auto* sl = e.as<Expr::Slice>()) {
    collect_into(sl->expr, names);
    collect_into(sl->start, names);
    collect_into(sl->end, names);
  } else if (const auto* q = e.as<Expr::Quantifier>()) {
    // The list is evaluated outside the quantifier's scope, so its names go straight to `names`;
    // the predicate is the part that sees the local variable.
    collect_into(q->list, names);
    collect_without_locals(names, {&q->variable},
                           [&](NameSet& inner) { collect_into(q->predicate, inner); });
  } else if (const auto* lc = e.as<Expr::ListComprehension>()) {
    collect_into(lc->list, names);
    collect_without_locals(names, {&lc->variable}, [&](NameSet& inner) {
      collect_into(lc->predicate, inner);
      collect_into(lc->transform, inner);
    });
  } else if (const auto* r = e.as<Expr::Reduce>()) {
    collect_into(r->initial, names);
    collect_into(r->list, names);
    collect_without_locals(names, {&r->accumulator, &r->variable},
                           [&](NameSet& inner) { collect_into(r->expression, inner); });
  } else if (const auto* pc = e.as<Expr::PatternComprehension>()) {
    if (!pc->pattern) return;
    const Pattern& pattern = *pc->pattern;
    // For (a)-[r]->(b) the start node gives the reference a, while r and b are new names that hide
    // outer ones in the transform, the predicate and the property maps.
    add_optional(pattern.node.variable, names);
    std::vector<const std::string*> locals;
    if (pattern.path_variable) locals.push_back(&*pattern.path_variable);
    for (const PatternStep& step : pattern.rels) {
      if (step.rel.variable) locals.push_back(&*step.rel.variable);
      if (step.node.variable) locals.push_back(&*step.node.variable);
    }
    collect_without_locals(names, locals, [&](NameSet& inner) {
      collect_into(pc->transform, inner);
      collect_into(pc->predicate, inner);
      collect_property_references(pattern.node.properties, inner);
      for (const PatternStep& step : pattern.rels) {
        collect_property_references(step.rel.properties, inner);
        collect_property_references(step.node.properties, inner);
      }
    });
  } else {
    // Goes back through the public function, so every nested expression passes the stack guard
    // again.
    for_each_operand(e, [&](const Expr& x) { collect_variable_references(x, names); });
  }
  // Literal, Param and CountStar use no variable.
}

}  // namespace

bool is_star_item(const ReturnItem& item) { return item.expr.is_call(kStarCall); }

const std::string* bare_variable(const Expr& e) {
  const auto* p = e.as<Expr::Prop>();
  return p && p->key.empty() ? &p->variable : nullptr;
}

void collect_pattern_variables(const Pattern& pattern, NameSet& names) {
  for_each_pattern_variable(pattern, [&](const std::string& name) { names.insert(name); });
}

bool collect_clause_variables(const Clause& clause, NameSet& names) {
  return for_each_clause_variable(clause, [&](const std::string& name) { names.insert(name); });
}

std::optional<NameSet> projected_names(const std::vector<ReturnItem>& items) {
  NameSet names;
  for (const ReturnItem& item : items) {
    // One star anywhere makes the list open-ended, so the names gathered so far are thrown away.
    if (is_star_item(item)) return std::nullopt;
    // `WITH a, b.x AS c, b.y` yields {a, c}: an unaliased expression that is no bare variable adds
    // no name.
    if (item.alias) {
      names.insert(*item.alias);
    } else if (const std::string* v = bare_variable(item.expr)) {
      names.insert(*v);
    }
  }
  return names;
}

void advance_scope(const Clause& clause, NameSet& scope) {
  // True means the clause was of a binding kind and its names are already in scope, even if it
  // bound none.
  if (collect_clause_variables(clause, scope)) return;
  if (const auto* w = clause.as<Clause::With>()) {
    std::optional<NameSet> projected = projected_names(w->items);
    if (projected) {
      // Replaces rather than adds: names the WITH leaves out go out of scope here.
      scope = std::move(*projected);
      return;
    }
    for (const ReturnItem& item : w->items) add_optional(item.alias, scope);
    return;
  }
  if (const auto* call = clause.as<Clause::Call>()) add_call_names(*call, scope);
}

void add_call_names(const Clause::Call& call, NameSet& names) {
  // Resolved outputs take precedence over the YIELD items; the two lists are not mixed.
  if (call.resolved) {
    names.insert(call.resolved->output_vars.begin(), call.resolved->output_vars.end());
  } else if (call.yields) {
    for (const YieldItem& y : *call.yields) names.insert(y.alias ? *y.alias : y.name);
  }
}

NameSet scope_after_clauses(const Statement::Query& query) {
  NameSet scope;
  // The leading MATCH's patterns, which the query also keeps apart.
  for (const Pattern& p : query.patterns) collect_pattern_variables(p, scope);
  for (const Clause& clause : query.clauses) advance_scope(clause, scope);
  return scope;
}

void collect_variable_references(const Expr& e, NameSet& names) {
  base::with_stack_guard([&] { collect_references_impl(e, names); });
}

std::string undefined_variable_message(const std::string& name) {
  return syntax_error("UndefinedVariable", "variable '" + name + "' is not in scope");
}

std::string already_bound_message(const std::string& name) {
  return syntax_error("VariableAlreadyBound", "variable '" + name + "' is already bound");
}

}  // namespace quilfen::parser
