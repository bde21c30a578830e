/*
 * Walks a parsed statement in written order and stops at the first name used before it is bound.
 * check_variable_scope picks the statement kind; a query goes through check_query and check_clause
 * one clause at a time. One name set is passed by reference along that walk: a step first tests
 * its expressions against the set and then inserts the names it binds, so the order of the calls
 * decides what is visible where. The tests come down to in_scope, either for a single target
 * variable or, through check_names, for the names collected from an expression. Where a clause has
 * names that only part of it may see, the code works on a copy of the set.
 */
#include "parser/semantic_scope.h"

namespace quilfen::parser {

namespace {

// Marks a scope after a CALL without YIELD; no variable can have this name.
const char kOpenScope[] =
    "\x01"
    "call outputs";

// With the marker in the set this holds for any name, which turns the scope test off without
// touching the callers.
bool in_scope(const std::string& name, const NameSet& scope) {
  return scope.contains(name) || scope.contains(kOpenScope);
}

// The reference test over a collected name set.
CheckResult check_names(const NameSet& used, const NameSet& scope) {
  for (const std::string& name : used) {
    // Tested before the scope so that a label predicate without a variable gets its own message,
    // even in an open scope where in_scope would accept the name.
    if (name == kInvalidLabelPredicateVariable) {
      return check_fail(
          "SyntaxError: a label predicate (':Label') requires a variable on its left side");
    }
    if (!in_scope(name, scope)) return check_fail(undefined_variable_message(name));
  }
  return check_ok();
}

// For items that store their variable as a plain string (the targets of SET and REMOVE), where
// there is no expression to collect names from.
CheckResult check_variable_in_scope(const std::string& name, const NameSet& scope) {
  if (!in_scope(name, scope)) return check_fail(undefined_variable_message(name));
  return check_ok();
}

// An absent SKIP or LIMIT passes.
CheckResult check_optional_expr(const std::optional<Expr>& e, const NameSet& scope) {
  return e ? check_expr_variables(*e, scope) : check_ok();
}

CheckResult check_optional_where(const std::optional<WherePredicate>& w, const NameSet& scope) {
  return w ? check_where_variables(*w, scope) : check_ok();
}

// A remove item is either a property or a label; get on the second relies on there being no other
// kind.
const std::string& remove_item_variable(const RemoveItem& item) {
  if (const auto* p = item.as<RemoveItem::Property>()) return p->variable;
  return item.get<RemoveItem::Label>().variable;
}

// Each pattern's properties against the scope, then its variables into it.
CheckResult check_patterns(const std::vector<Pattern>& patterns, NameSet& scope) {
  for (const Pattern& p : patterns) {
    // Properties are tested before the pattern's own variables go in. In (a), (b {k: a.x}) the
    // second pattern may read a, because the first pattern has already added it; in (a)-[:R]->(b
    // {k: a.x}) alone, with a not bound earlier, the use of a is refused.
    if (auto r = check_pattern_properties(p, scope); !r) return r;
    collect_pattern_variables(p, scope);
  }
  return check_ok();
}

CheckResult check_set_items(const std::vector<SetItem>& items, const NameSet& scope) {
  return check_each(items, [&](const SetItem& item) { return check_set_item(item, scope); });
}

CheckResult check_remove_items(const std::vector<RemoveItem>& items, const NameSet& scope) {
  return check_each(items, [&](const RemoveItem& item) {
    return check_variable_in_scope(remove_item_variable(item), scope);
  });
}

CheckResult check_exprs(const std::vector<Expr>& exprs, const NameSet& scope) {
  return check_each(exprs, [&](const Expr& e) { return check_expr_variables(e, scope); });
}

CheckResult check_return_items(const std::vector<ReturnItem>& items, const NameSet& scope) {
  return check_each(items,
                    [&](const ReturnItem& item) { return check_expr_variables(item.expr, scope); });
}

// Works with three views of the names: the incoming scope for the items, SKIP and LIMIT; the
// incoming scope plus the projected names for WHERE and ORDER BY; and the scope left by
// advance_scope for a trailing WHERE.
CheckResult check_with(const Clause& clause, NameSet& scope) {
  const Clause::With& with = clause.get<Clause::With>();
  if (auto r = check_return_items(with.items, scope); !r) return r;
  // A copy, so that the aliases do not reach SKIP and LIMIT. After WITH a.x AS y, ORDER BY may use
  // both a.z and y, but LIMIT y fails unless y was bound before the WITH.
  NameSet working = scope;
  for (const ReturnItem& item : with.items) {
    if (item.alias) {
      working.insert(*item.alias);
    } else if (const std::string* v = bare_variable(item.expr)) {
      working.insert(*v);
    }
  }
  if (auto r = check_optional_where(with.where_clause, working); !r) return r;
  if (with.order_by) {
    for (const SortItem& s : with.order_by->items) {
      if (auto r = check_expr_variables(s.expr, working); !r) return r;
    }
  }
  if (auto r = check_optional_expr(with.skip, scope); !r) return r;
  if (auto r = check_optional_expr(with.limit, scope); !r) return r;
  // Comes after every check that needs the incoming names, since it changes the scope for the
  // trailing WHERE and for the clauses that follow.
  advance_scope(clause, scope);
  // A WHERE after ORDER BY, SKIP or LIMIT filters the projected rows, so it
  // sees only what the WITH passes on.
  return check_optional_where(with.where_after, scope);
}

// Dispatches on the clause kind. A clause that matches none of the cases is taken to be a WITH, so
// a new clause kind needs its own branch before the last line.
CheckResult check_clause(const Clause& clause, NameSet& scope) {
  if (auto m = match_part(clause)) {
    for (const MatchClause& mc : m->match_clauses) {
      // Same order as in check_patterns: a later pattern of the clause can read variables of an
      // earlier one.
      if (auto r = check_pattern_properties(mc.pattern, scope); !r) return r;
      collect_pattern_variables(mc.pattern, scope);
    }
    // Runs once all patterns have added their variables, so the WHERE may relate any of them.
    return check_optional_where(m->where_clause, scope);
  }
  if (const auto* c = clause.as<Clause::Create>()) return check_patterns(c->patterns, scope);
  if (const auto* m = clause.as<Clause::Merge>()) {
    for (const MergeStatement& ms : m->merges) {
      if (auto r = check_pattern_properties(ms.pattern, scope); !r) return r;
      // Must precede the SET items: in MERGE (n) ON CREATE SET n.k = 1, n becomes known only here.
      collect_pattern_variables(ms.pattern, scope);
      if (auto r = check_set_items(ms.on_create_set, scope); !r) return r;
      if (auto r = check_set_items(ms.on_match_set, scope); !r) return r;
    }
    return check_ok();
  }
  if (const auto* s = clause.as<Clause::Set>()) return check_set_items(s->items, scope);
  if (const auto* d = clause.as<Clause::Delete>()) return check_exprs(d->targets, scope);
  if (const auto* rm = clause.as<Clause::Remove>()) return check_remove_items(rm->items, scope);
  if (const auto* u = clause.as<Clause::Unwind>()) {
    // The list is tested before the clause binds its variable, so the list cannot refer to the
    // variable it feeds.
    if (auto r = check_expr_variables(u->expr, scope); !r) return r;
    advance_scope(clause, scope);
    return check_ok();
  }
  if (const auto* c = clause.as<Clause::Call>()) {
    // Arguments see only what was bound before the CALL, not its own outputs.
    if (auto r = check_exprs(c->args, scope); !r) return r;
    advance_scope(clause, scope);
    // Without YIELD the procedure's outputs are known only when it runs:
    // every name counts as bound from here on, and the evaluator reports
    // the others.
    if (!c->yields) scope.insert(kOpenScope);
    return check_ok();
  }
  return check_with(clause, scope);
}

// RETURN items, ORDER BY (with the RETURN aliases), SKIP and LIMIT.
CheckResult check_projection(const std::vector<ReturnItem>& items,
                             const std::optional<OrderBy>& order_by,
                             const std::optional<Expr>& skip, const std::optional<Expr>& limit,
                             const NameSet& scope) {
  // The items are tested against the plain scope, so one item cannot use the alias of another:
  // RETURN a.x AS y, y + 1 fails if y is not bound already.
  if (auto r = check_return_items(items, scope); !r) return r;
  if (order_by) {
    // Aliases go into a copy that only ORDER BY reads; SKIP and LIMIT below still use the original
    // scope.
    NameSet working = scope;
    for (const ReturnItem& item : items) {
      if (item.alias) working.insert(*item.alias);
    }
    for (const SortItem& s : order_by->items) {
      if (auto r = check_expr_variables(s.expr, working); !r) return r;
    }
  }
  if (auto r = check_optional_expr(skip, scope); !r) return r;
  return check_optional_expr(limit, scope);
}

// The query's leading patterns and WHERE come before its clauses, and the projection last, so it
// sees the scope as the final clause left it.
CheckResult check_query(const Statement::Query& q, NameSet& scope) {
  if (auto r = check_patterns(q.patterns, scope); !r) return r;
  if (auto r = check_optional_where(q.where_clause, scope); !r) return r;
  for (const Clause& clause : q.clauses) {
    if (auto r = check_clause(clause, scope); !r) return r;
  }
  return check_projection(q.return_items, q.order_by, q.skip, q.limit, scope);
}

}  // namespace

// Collects into a set first, so a name used several times is tested once.
CheckResult check_expr_variables(const Expr& e, const NameSet& scope) {
  NameSet used;
  collect_variable_references(e, used);
  return check_names(used, scope);
}

// A WHERE holds either one whole expression or one of several comparison forms, each with a left
// and a right side.
CheckResult check_where_variables(const WherePredicate& where, const NameSet& scope) {
  NameSet used;
  if (const auto* w = where.as<WherePredicate::Expr>()) {
    collect_variable_references(w->expr, used);
  } else {
    std::visit(
        [&](const auto& c) {
          // std::visit compiles the lambda for every alternative, and the Expr alternative has no
          // left or right. The constexpr test drops the body for it; at run time that alternative
          // was already handled above.
          if constexpr (!std::is_same_v<std::decay_t<decltype(c)>, WherePredicate::Expr>) {
            collect_variable_references(c.left, used);
            collect_variable_references(c.right, used);
          }
        },
        where.v);
  }
  return check_names(used, scope);
}

// Takes the scope as const: adding the pattern's variables is left to the caller, which does it
// after this returns. A missing property map passes.
CheckResult check_pattern_properties(const Pattern& pattern, const NameSet& scope) {
  auto check_map = [&](const std::optional<PropertyMap>& props) -> CheckResult {
    if (!props) return check_ok();
    for (const auto& [key, value] : *props) {
      if (auto r = check_expr_variables(value, scope); !r) return r;
    }
    return check_ok();
  };
  if (auto r = check_map(pattern.node.properties); !r) return r;
  for (const PatternStep& step : pattern.rels) {
    if (auto r = check_map(step.rel.properties); !r) return r;
    if (auto r = check_map(step.node.properties); !r) return r;
  }
  return check_ok();
}

// For a label item the variable is all there is to test. For a property item the target comes
// first, so with both names unknown in SET a.k = b.k the message is about a.
CheckResult check_set_item(const SetItem& item, const NameSet& scope) {
  if (const auto* l = item.as<SetItem::Labels>())
    return check_variable_in_scope(l->variable, scope);
  const auto& p = item.get<SetItem::Property>();
  if (auto r = check_variable_in_scope(p.variable, scope); !r) return r;
  return check_expr_variables(p.expr, scope);
}

// Finds the statement kind by trying each in turn. The forms with patterns, a WHERE and writes
// keep that order, because the patterns bind the names that the WHERE, the write items and the
// RETURN items use.
CheckResult check_variable_scope(const Statement& statement, NameSet& scope) {
  if (const auto* q = statement.as<Statement::Query>()) return check_query(*q, scope);
  if (const auto* s = statement.as<Statement::CreatePattern>()) {
    return check_patterns(s->patterns, scope);
  }
  if (const auto* s = statement.as<Statement::MatchThenSet>()) {
    if (auto r = check_patterns(s->patterns, scope); !r) return r;
    if (auto r = check_optional_where(s->where_clause, scope); !r) return r;
    return check_set_items(s->set_items, scope);
  }
  if (const auto* s = statement.as<Statement::MatchThenDelete>()) {
    if (auto r = check_patterns(s->patterns, scope); !r) return r;
    if (auto r = check_optional_where(s->where_clause, scope); !r) return r;
    return check_exprs(s->targets, scope);
  }
  if (const auto* s = statement.as<Statement::Remove>()) {
    if (auto r = check_patterns(s->patterns, scope); !r) return r;
    if (auto r = check_optional_where(s->where_clause, scope); !r) return r;
    return check_remove_items(s->remove_items, scope);
  }
  if (const auto* s = statement.as<Statement::Union>()) {
    if (s->left) {
      // Each side starts from the names the caller had, so a variable bound on the left is unknown
      // on the right, and neither side changes the caller's scope. A null side is skipped.
      NameSet left = scope;
      if (auto r = check_variable_scope(*s->left, left); !r) return r;
    }
    if (s->right) {
      NameSet right = scope;
      if (auto r = check_variable_scope(*s->right, right); !r) return r;
    }
    return check_ok();
  }
  if (const auto* s = statement.as<Statement::MatchThenSetReturn>()) {
    if (auto r = check_patterns(s->patterns, scope); !r) return r;
    if (auto r = check_optional_where(s->where_clause, scope); !r) return r;
    if (auto r = check_set_items(s->set_items, scope); !r) return r;
    return check_return_items(s->return_items, scope);
  }
  if (const auto* s = statement.as<Statement::Foreach>()) {
    // The list is evaluated outside the loop, so it is tested before the loop variable exists.
    if (auto r = check_expr_variables(s->list, scope); !r) return r;
    // One copy serves the whole body: a name bound by the first body statement is visible to the
    // second, while nothing bound inside reaches the caller.
    NameSet body_scope = scope;
    body_scope.insert(s->variable);
    for (const Statement& body : s->body) {
      if (auto r = check_variable_scope(body, body_scope); !r) return r;
    }
    return check_ok();
  }
  if (const auto* s = statement.as<Statement::MatchThenDeleteReturn>()) {
    if (auto r = check_patterns(s->patterns, scope); !r) return r;
    if (auto r = check_optional_where(s->where_clause, scope); !r) return r;
    if (auto r = check_exprs(s->targets, scope); !r) return r;
    return check_return_items(s->return_items, scope);
  }
  if (const auto* s = statement.as<Statement::RemoveReturn>()) {
    if (auto r = check_patterns(s->patterns, scope); !r) return r;
    if (auto r = check_optional_where(s->where_clause, scope); !r) return r;
    if (auto r = check_remove_items(s->remove_items, scope); !r) return r;
    return check_return_items(s->return_items, scope);
  }
  // CREATE ... RETURN and MERGE get the checks of their plain forms plus
  // their RETURN items. MERGE's SET items are left to the MERGE rules, which
  // report an unknown variable there with their own message.
  if (const auto* s = statement.as<Statement::CreatePatternReturn>()) {
    if (auto r = check_patterns(s->patterns, scope); !r) return r;
    return check_return_items(s->return_items, scope);
  }
  if (const auto* s = statement.as<Statement::Merge>()) {
    if (auto r = check_pattern_properties(s->merge.pattern, scope); !r) return r;
    collect_pattern_variables(s->merge.pattern, scope);
    return check_ok();
  }
  if (const auto* s = statement.as<Statement::MergeReturn>()) {
    // Patterns are taken one at a time, so the properties of a later MERGE may read variables of
    // an earlier one.
    for (const MergeStatement& ms : s->merges) {
      if (auto r = check_pattern_properties(ms.pattern, scope); !r) return r;
      collect_pattern_variables(ms.pattern, scope);
    }
    return check_return_items(s->return_items, scope);
  }
  // Index, constraint, COPY, EXPORT, IMPORT and Pipeline: nothing here.
  return check_ok();
}

}  // namespace quilfen::parser
