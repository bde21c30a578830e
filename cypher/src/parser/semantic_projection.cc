/*
 * Checks the item lists of WITH and RETURN, and the ORDER BY that follows them, before a statement
 * runs. check_projections covers a whole statement: it gathers the item lists, tests each for name
 * clashes and grouping, then checks WITH aliases and aggregation in WHERE. check_with_order_by and
 * check_return work on the clauses of one query and follow which variables are in scope. Their
 * grouping and DISTINCT tests reduce a sort expression to (variable, key) pairs and look these up
 * as "variable" or "variable.key" in name sets. The first failure is returned and ends the check.
 */
#include "parser/semantic_projection.h"

#include "base/stack_guard.h"
#include "parser/aggregates.h"
#include "parser/semantic_aggregation.h"

namespace quilfen::parser {

namespace {

using RefPairs = std::vector<std::pair<std::string, std::string>>;

// ----------------------------------------------------------- projections

void collect_projections_into(const Statement& s,
                              std::vector<const std::vector<ReturnItem>*>& out) {
  if (const auto* q = s.as<Statement::Query>()) {
    // The RETURN items go in ahead of the WITH lists, so a fault in RETURN is reported before one
    // in an earlier WITH.
    out.push_back(&q->return_items);
    for (const Clause& clause : q->clauses) {
      if (const auto* w = clause.as<Clause::With>()) out.push_back(&w->items);
    }
  } else if (const auto* u = s.as<Statement::Union>()) {
    if (u->left) collect_projections_into(*u->left, out);
    if (u->right) collect_projections_into(*u->right, out);
  } else if (const auto* p = s.as<Statement::Pipeline>()) {
    for (const Statement& part : p->statements) collect_projections_into(part, out);
  } else if (const auto* r = s.as<Statement::CreatePatternReturn>()) {
    out.push_back(&r->return_items);
  } else if (const auto* r = s.as<Statement::MatchThenSetReturn>()) {
    out.push_back(&r->return_items);
  } else if (const auto* r = s.as<Statement::MergeReturn>()) {
    out.push_back(&r->return_items);
  } else if (const auto* r = s.as<Statement::MatchThenDeleteReturn>()) {
    out.push_back(&r->return_items);
  } else if (const auto* r = s.as<Statement::RemoveReturn>()) {
    out.push_back(&r->return_items);
  }
}

CheckResult check_one_projection(const std::vector<ReturnItem>& items) {
  NameSet columns;
  for (const ReturnItem& item : items) {
    // An item with neither an alias nor a bare variable has no name here and cannot clash. `RETURN
    // a, b AS a` inserts a, then fails on the second item.
    const std::string* name = item.alias ? &*item.alias : bare_variable(item.expr);
    if (name && !columns.insert(*name).second) {
      return semantic_fail("ColumnNameConflict",
                           "multiple result columns with the name '" + *name + "'");
    }
  }
  for (const ReturnItem& item : items) {
    if (auto r = check_aggregate_arguments(item.expr); !r) return r;
  }
  std::vector<bool> aggregating;
  bool any = false;
  for (const ReturnItem& item : items) {
    aggregating.push_back(has_aggregate(item.expr));
    any = any || aggregating.back();
  }
  if (!any) return check_ok();
  std::vector<const Expr*> keys;
  NameSet key_names;
  // Keys are gathered from the whole list before any aggregating item is tested, so `RETURN
  // count(b) + a.x, a.x` can rely on a key that stands after it. The pointers in `keys` refer to
  // `items`, which must not change meanwhile.
  for (size_t i = 0; i < items.size(); ++i) {
    if (aggregating[i]) continue;
    keys.push_back(&items[i].expr);
    if (items[i].alias) {
      key_names.insert(*items[i].alias);
    } else if (const std::string* v = bare_variable(items[i].expr)) {
      key_names.insert(*v);
    }
  }
  const NameSet no_locals;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!aggregating[i]) continue;
    if (auto r = check_grouping_keys(items[i].expr, keys, key_names, no_locals); !r) return r;
  }
  return check_ok();
}

// ------------------------------------------------------------ ORDER BY

NameSet aliases_of(const std::vector<ReturnItem>& items) {
  NameSet out;
  for (const ReturnItem& item : items) {
    if (item.alias) out.insert(*item.alias);
  }
  return out;
}

// The ORDER BY checks and grouping_key_names share logical::contains_aggregate, so they agree on
// which items aggregate; check_one_projection uses has_aggregate instead.
bool any_contains_aggregate(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (logical::contains_aggregate(item.expr)) return true;
  }
  return false;
}

bool order_contains_aggregate(const OrderBy& order_by) {
  for (const SortItem& s : order_by.items) {
    if (logical::contains_aggregate(s.expr)) return true;
  }
  return false;
}

// Each name the sort expressions use must be in `scope` or in `extra`.
CheckResult check_order_scope(const OrderBy& order_by, const NameSet& scope, const NameSet& extra) {
  NameSet used;
  for (const SortItem& s : order_by.items) collect_variable_references(s.expr, used);
  for (const std::string& name : used) {
    if (!scope.contains(name) && !extra.contains(name)) {
      return semantic_fail("UndefinedVariable",
                           "variable '" + name + "' referenced in ORDER BY is not in scope");
    }
  }
  return check_ok();
}

// The grouping test of an aggregating projection's ORDER BY; `where` names
// the projection ("WITH" or "RETURN") in the message.
CheckResult check_order_grouping(const OrderBy& order_by, const std::vector<ReturnItem>& items,
                                 const char* where) {
  const NameSet key_names = grouping_key_names(items);
  // Aliases of aggregating items are missing from key_names, so they are added here; otherwise
  // `RETURN count(*) AS c ORDER BY c` would be refused.
  const NameSet aliases = aliases_of(items);
  for (const SortItem& s : order_by.items) {
    RefPairs pairs;
    non_aggregated_references(s.expr, pairs);
    // For `RETURN a.x, count(*) AS c`, key_names is {"a.x"} and aliases is {c}. Sorting by a.x
    // gives (a, x) and matches the first test, c gives (c, "") and matches the second, while a.y
    // gives (a, y) and fails, as neither "a.y" nor "a" is present.
    for (const auto& [variable, key] : pairs) {
      if (!key.empty() && key_names.contains(variable + "." + key)) continue;
      if (key_names.contains(variable) || aliases.contains(variable)) continue;
      return check_fail("SyntaxError: variable '" + variable +
                        "' referenced in aggregating ORDER BY is not a grouping key in " + where);
    }
  }
  return check_ok();
}

NameSet return_names(const std::vector<ReturnItem>& items) {
  NameSet out;
  for (const ReturnItem& item : items) {
    // An alias takes the place of the property name: `a.x AS y` yields only y, a plain `a.x`
    // yields "a.x", and a bare a, which is a Prop with an empty key, yields "a".
    if (item.alias) {
      out.insert(*item.alias);
    } else if (const auto* p = item.expr.as<Expr::Prop>()) {
      out.insert(p->key.empty() ? p->variable : p->variable + "." + p->key);
    }
  }
  return out;
}

// -------------------------------------------- non-aggregated references

void refs_walk(const Expr& e, RefPairs& out);

// A null box stands for an absent part, such as an omitted slice bound, and adds nothing.
void refs_box(const Box<Expr>& e, RefPairs& out) {
  if (e) refs_walk(*e, out);
}

// Appends the pairs `parts` produces, except those of the local names.
template <class F>
void refs_without(RefPairs& out, const NameSet& locals, F&& parts) {
  // The parts go into a separate list because `out` may already hold an outer variable with the
  // same name as a local one, and that pair must survive the filter.
  RefPairs inner;
  parts(inner);
  for (auto& pair : inner) {
    if (!locals.contains(pair.first)) out.push_back(std::move(pair));
  }
}

void refs_properties(const std::optional<PropertyMap>& props, RefPairs& out) {
  if (!props) return;
  for (const auto& [key, value] : *props) refs_walk(value, out);
}

void refs_impl(const Expr& e, RefPairs& out) {
  if (const auto* p = e.as<Expr::Prop>()) {
    out.emplace_back(p->variable, p->key);
  } else if (const auto* h = e.as<Expr::HasLabel>()) {
    // A label test needs the variable itself, so its key is empty and a grouping key "a.x" does
    // not cover it.
    out.emplace_back(h->variable, std::string());
  } else if (const auto* sl = e.as<Expr::Slice>()) {
    refs_box(sl->expr, out);
    refs_box(sl->start, out);
    refs_box(sl->end, out);
  } else if (const auto* q = e.as<Expr::Quantifier>()) {
    // The list is evaluated outside the scope of the local variable. In `any(x IN x WHERE x > 1)`
    // the x of the list stays as a reference, and the x of the predicate is dropped.
    refs_box(q->list, out);
    refs_without(out, NameSet{q->variable},
                 [&](RefPairs& inner) { refs_box(q->predicate, inner); });
  } else if (const auto* l = e.as<Expr::ListComprehension>()) {
    refs_box(l->list, out);
    refs_without(out, NameSet{l->variable}, [&](RefPairs& inner) {
      refs_box(l->predicate, inner);
      refs_box(l->transform, inner);
    });
  } else if (const auto* r = e.as<Expr::Reduce>()) {
    // The initial value and the list cannot see the accumulator or the loop variable, so they
    // bypass the filter.
    refs_box(r->initial, out);
    refs_box(r->list, out);
    refs_without(out, NameSet{r->accumulator, r->variable},
                 [&](RefPairs& inner) { refs_box(r->expression, inner); });
  } else if (const auto* pc = e.as<Expr::PatternComprehension>()) {
    if (!pc->pattern) return;
    const Pattern& pattern = *pc->pattern;
    // The start node is left out of the locals and reported at the end with an empty key.
    // `[(a)-[r]->(b) WHERE b.x > a.y | b.z]` has locals {r, b}, so (a, y) and then (a, "") remain;
    // under grouping the latter needs a itself as a key or alias.
    NameSet locals;
    if (pattern.path_variable) locals.insert(*pattern.path_variable);
    for (const PatternStep& step : pattern.rels) {
      if (step.rel.variable) locals.insert(*step.rel.variable);
      if (step.node.variable) locals.insert(*step.node.variable);
    }
    refs_without(out, locals, [&](RefPairs& inner) {
      refs_box(pc->predicate, inner);
      refs_box(pc->transform, inner);
      refs_properties(pattern.node.properties, inner);
      for (const PatternStep& step : pattern.rels) {
        refs_properties(step.rel.properties, inner);
        refs_properties(step.node.properties, inner);
      }
    });
    if (pattern.node.variable) out.emplace_back(*pattern.node.variable, std::string());
  } else {
    // This generic walk filters no names. An expression kind that binds a variable needs its own
    // branch above, or its locals would be reported as outer references.
    for_each_operand(e, [&](const Expr& x) { refs_walk(x, out); });
  }
  // Literal, Param, CountStar and Agg add nothing: aggregate arguments are free.
}

// The recursion comes back through this function rather than refs_impl, so each nesting level of a
// deep expression passes the stack guard.
void refs_walk(const Expr& e, RefPairs& out) {
  base::with_stack_guard([&] { refs_impl(e, out); });
}

}  // namespace

// The pointers lead into `statement`, which must outlive the result and stay unmodified. Kinds
// without a projection give an empty vector.
std::vector<const std::vector<ReturnItem>*> collect_projections(const Statement& statement) {
  std::vector<const std::vector<ReturnItem>*> out;
  collect_projections_into(statement, out);
  return out;
}

CheckResult check_projections(const Statement& statement) {
  for (const std::vector<ReturnItem>* items : collect_projections(statement)) {
    if (auto r = check_one_projection(*items); !r) return r;
  }
  if (auto r = check_with_aliases(statement); !r) return r;
  return check_where_aggregation(statement);
}

CheckResult check_with_aliases(const Statement& statement) {
  if (const auto* q = statement.as<Statement::Query>()) {
    for (const Clause& clause : q->clauses) {
      const auto* w = clause.as<Clause::With>();
      if (!w) continue;
      for (const ReturnItem& item : w->items) {
        // `WITH a + 1` is refused because later clauses would have no name for the value; `WITH a
        // + 1 AS n`, a bare variable and a star pass.
        if (!item.alias && !bare_variable(item.expr) && !is_star_item(item)) {
          return semantic_fail("NoExpressionAlias", "expression in WITH must be aliased");
        }
      }
    }
    return check_ok();
  }
  // The test is not negated as it is elsewhere: r wraps a CheckResult, and when it is set that
  // result is the answer.
  if (auto r = check_parts(statement, check_with_aliases)) return *r;
  return check_ok();
}

CheckResult check_with_order_by(const std::vector<Clause>& clauses, const NameSet& initial_scope) {
  NameSet scope = initial_scope;
  for (const Clause& clause : clauses) {
    const auto* w = clause.as<Clause::With>();
    if (w && w->order_by) {
      const std::optional<NameSet> projected = projected_names(w->items);
      // Without a set of projected names the scope test is skipped, but the aggregation tests
      // below still run.
      if (projected) {
        if (auto r = check_order_scope(*w->order_by, scope, *projected); !r) return r;
      }
      const bool aggregates = any_contains_aggregate(w->items);
      if (!aggregates && order_contains_aggregate(*w->order_by)) {
        return check_fail(
            "SyntaxError: aggregation in ORDER BY is not allowed when WITH has no aggregation");
      }
      if (aggregates) {
        if (auto r = check_order_grouping(*w->order_by, w->items, "WITH"); !r) return r;
      }
    }
    // Scope moves on only after the ORDER BY check, so a sort may use names this WITH drops as
    // well as those it introduces: with a in scope, `WITH a.x AS y ORDER BY a.z` passes the scope
    // test.
    advance_scope(clause, scope);
  }
  return check_ok();
}

CheckResult check_with_order_by(const std::vector<Clause>& clauses) {
  return check_with_order_by(clauses, NameSet{});
}

CheckResult check_return(const Statement::Query& query) {
  const NameSet scope = scope_after_clauses(query);

  if (query.return_items.size() == 1 && is_star_item(query.return_items[0]) && scope.empty()) {
    return semantic_fail("NoVariablesInScope",
                         "RETURN * without variables in scope is not allowed");
  }
  if (!query.order_by) return check_ok();
  const OrderBy& order_by = *query.order_by;
  const NameSet names = return_names(query.return_items);
  if (auto r = check_order_scope(order_by, scope, names); !r) return r;
  // DISTINCT merges rows, so a sort value must follow from the returned columns. With `RETURN
  // DISTINCT a.x`, sorting by a.y passes the scope test above but fails here; with `RETURN
  // DISTINCT a` it passes, since a itself is returned.
  if (query.distinct) {
    for (const SortItem& s : order_by.items) {
      RefPairs pairs;
      non_aggregated_references(s.expr, pairs);
      for (const auto& [variable, key] : pairs) {
        if (!key.empty() && names.contains(variable + "." + key)) continue;
        if (names.contains(variable)) continue;
        return semantic_fail(
            "UndefinedVariable",
            "variable '" + variable + "' referenced in ORDER BY is not in DISTINCT scope");
      }
    }
  }
  const bool aggregates = any_contains_aggregate(query.return_items);
  if (!aggregates && order_contains_aggregate(order_by)) {
    return check_fail(
        "SyntaxError: aggregation in ORDER BY is not allowed when RETURN has no aggregation");
  }
  if (aggregates) return check_order_grouping(order_by, query.return_items, "RETURN");
  return check_ok();
}

void non_aggregated_references(const Expr& e, RefPairs& out) { refs_walk(e, out); }

NameSet grouping_key_names(const std::vector<ReturnItem>& items) {
  NameSet out;
  for (const ReturnItem& item : items) {
    if (logical::contains_aggregate(item.expr)) continue;
    // Unlike return_names, both forms are kept: `a.x AS y` adds y and "a.x", so an ORDER BY may
    // use either. An unaliased item that is not a Prop adds no name.
    if (item.alias) out.insert(*item.alias);
    if (const auto* p = item.expr.as<Expr::Prop>()) {
      out.insert(p->key.empty() ? p->variable : p->variable + "." + p->key);
    }
  }
  return out;
}

}  // namespace quilfen::parser
