/*
 * Replaces each star that shares a projection list with other items by the variables in scope
 * there. A recursive walk over the statement tree carries the names bound so far down to the
 * queries, which grow their own copy clause by clause. Every list ends up in the same rewriting
 * routine.
 */
#include "parser/star_expansion.h"

#include <algorithm>

#include "base/stack_guard.h"

namespace quilfen::parser {

namespace {

// Takes the set by value, so names bound here never reach a sibling UNION branch or pipeline
// statement.
void expand_query(Statement::Query& q, NameSet bound) {
  for (const Pattern& p : q.patterns) collect_pattern_variables(p, bound);
  for (Clause& clause : q.clauses) {
    // Must run before advance_scope: the star lists the names bound ahead of this WITH, not those
    // it projects.
    if (auto* w = clause.as<Clause::With>()) expand_star_item(w->items, bound);
    // A star lists what the query's patterns and projections bound, not the
    // fields a CALL yields: those are known only once the procedure runs.
    if (clause.is<Clause::Call>()) continue;
    advance_scope(clause, bound);
  }
  expand_star_item(q.return_items, bound);
}

// Starts from an empty set, so names from the enclosing scope are not included.
NameSet patterns_bound(const std::vector<Pattern>& patterns) {
  NameSet bound;
  for (const Pattern& p : patterns) collect_pattern_variables(p, bound);
  return bound;
}

void expand_statement(Statement& s, const NameSet& incoming) {
  base::with_stack_guard([&] {
    if (auto* q = s.as<Statement::Query>()) {
      expand_query(*q, incoming);
    } else if (auto* u = s.as<Statement::Union>()) {
      if (u->left) expand_statement(*u->left, incoming);
      if (u->right) expand_statement(*u->right, incoming);
    } else if (auto* p = s.as<Statement::Pipeline>()) {
      for (Statement& part : p->statements) expand_statement(part, incoming);
    } else if (auto* f = s.as<Statement::Foreach>()) {
      // Copied so that the FOREACH variable is visible to the body alone.
      NameSet body_bound = incoming;
      body_bound.insert(f->variable);
      for (Statement& body : f->body) expand_statement(body, body_bound);
    } else if (auto* c = s.as<Statement::CreatePatternReturn>()) {
      expand_star_item(c->return_items, patterns_bound(c->patterns));
    } else if (auto* m = s.as<Statement::MatchThenSetReturn>()) {
      expand_star_item(m->return_items, patterns_bound(m->patterns));
    } else if (auto* m = s.as<Statement::MatchThenDeleteReturn>()) {
      expand_star_item(m->return_items, patterns_bound(m->patterns));
    } else if (auto* r = s.as<Statement::RemoveReturn>()) {
      expand_star_item(r->return_items, patterns_bound(r->patterns));
    } else if (auto* mr = s.as<Statement::MergeReturn>()) {
      NameSet bound;
      for (const MergeStatement& ms : mr->merges) collect_pattern_variables(ms.pattern, bound);
      expand_star_item(mr->return_items, bound);
    }
  });
}

}  // namespace

void expand_star_item(std::vector<ReturnItem>& items, const NameSet& bound) {
  // A lone star, like an empty list, is left untouched.
  if (items.size() < 2) return;
  if (std::none_of(items.begin(), items.end(), is_star_item)) return;
  std::vector<std::string> names(bound.begin(), bound.end());
  // Makes the result independent of the set's iteration order.
  std::sort(names.begin(), names.end());  // bytewise, shorter first on a tie
  std::vector<ReturnItem> expanded;
  expanded.reserve(items.size() + names.size());
  for (ReturnItem& item : items) {
    if (!is_star_item(item)) {
      expanded.push_back(std::move(item));
      continue;
    }
    // With a and b bound, `*, 1 AS x` becomes a, b, x. With nothing bound the star simply
    // disappears.
    for (const std::string& name : names) {
      expanded.push_back(ReturnItem{Expr::variable(name), std::nullopt, name});
    }
  }
  items = std::move(expanded);
}

void expand_star_projections(Statement& statement) { expand_statement(statement, NameSet{}); }

}  // namespace quilfen::parser
