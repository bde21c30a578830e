// Shared vocabulary of the semantic checks that run after parsing.
//
// A check reads the syntax tree and yields success or one message text; the
// first message ends the analysis and becomes the parse error. Name sets are
// plain hash sets of variable names compared byte for byte; where a check
// stops at the first offending name of a set, which name that is depends on
// the set's iteration order.
//
// The helpers here answer the questions every pass asks: which variables a
// pattern binds, which names are in scope after each clause, and which
// variables an expression uses without binding them itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "parser/ast.h"
#include "parser/expr_names.h"

namespace quilfen::parser {

using NameSet = std::unordered_set<std::string>;

// Adds `name` to `names` when there is one.
inline void add_optional(const std::optional<std::string>& name, NameSet& names) {
  if (name) names.insert(*name);
}

// Success, or the message of the first violation met.
using CheckResult = std::expected<void, std::string>;

inline CheckResult check_ok() { return {}; }
inline CheckResult check_fail(std::string message) { return std::unexpected(std::move(message)); }

// The text of a semantic error of the given kind: "SyntaxError(<kind>): <detail>".
inline std::string syntax_error(std::string_view kind, std::string_view detail) {
  std::string out;
  out.reserve(kind.size() + detail.size() + 15);
  out.append("SyntaxError(").append(kind).append("): ").append(detail);
  return out;
}
inline CheckResult semantic_fail(std::string_view kind, std::string_view detail) {
  return check_fail(syntax_error(kind, detail));
}

// The first failure of `check` over the operands of `e` that any_operand
// (ast.h) looks at, in its order; success when all pass or `e` has none.
template <class F>
CheckResult check_operands(const Expr& e, F&& check) {
  CheckResult result = check_ok();
  any_operand(e, [&](const Expr& x) {
    result = check(x);
    return !result.has_value();
  });
  return result;
}

// The first failure of `check` over the items in order, or success.
template <class T, class F>
CheckResult check_each(const std::vector<T>& items, F&& check) {
  for (const T& item : items) {
    if (auto r = check(item); !r) return r;
  }
  return check_ok();
}

// For a UNION (left part first) or a text of several statements (in order):
// the first failure of `check` on its parts, or success. Nothing for every
// other statement.
template <class F>
std::optional<CheckResult> check_parts(const Statement& s, F&& check) {
  if (const auto* u = s.as<Statement::Union>()) {
    if (u->left) {
      if (auto r = check(*u->left); !r) return r;
    }
    return u->right ? check(*u->right) : check_ok();
  }
  if (const auto* p = s.as<Statement::Pipeline>()) return check_each(p->statements, check);
  return std::nullopt;
}

// The MATCH part of a Match or OptionalMatch clause, which the checks treat
// alike: its patterns and its WHERE.
struct MatchPart {
  const std::vector<MatchClause>& match_clauses;
  const std::optional<WherePredicate>& where_clause;
};
// The clause's MATCH part, or nullopt for any other clause.
inline std::optional<MatchPart> match_part(const Clause& clause) {
  if (const auto* m = clause.as<Clause::Match>())
    return MatchPart{m->match_clauses, m->where_clause};
  if (const auto* m = clause.as<Clause::OptionalMatch>())
    return MatchPart{m->match_clauses, m->where_clause};
  return std::nullopt;
}

// An item whose expression is the call "__star__" (arguments not looked at).
bool is_star_item(const ReturnItem& item);

// The variable name when `e` is a bare variable (a Prop with an empty key).
const std::string* bare_variable(const Expr& e);

// Calls `f` with each variable the pattern binds, in this order: the path
// variable, the start node's variable and, step by step, the relationship's
// and the node's variables (absent ones skipped).
template <class F>
void for_each_pattern_variable(const Pattern& pattern, F&& f) {
  if (pattern.path_variable) f(*pattern.path_variable);
  if (pattern.node.variable) f(*pattern.node.variable);
  for (const PatternStep& step : pattern.rels) {
    if (step.rel.variable) f(*step.rel.variable);
    if (step.node.variable) f(*step.node.variable);
  }
}

// Calls `f` with each variable a MATCH, OPTIONAL MATCH, CREATE or MERGE
// clause binds through its patterns (pattern by pattern, in the order
// above), or with the variable of an UNWIND. Other clauses bind nothing
// here and answer false.
template <class F>
bool for_each_clause_variable(const Clause& clause, F&& f) {
  if (auto m = match_part(clause)) {
    for (const MatchClause& mc : m->match_clauses) for_each_pattern_variable(mc.pattern, f);
  } else if (const auto* u = clause.as<Clause::Unwind>()) {
    f(u->variable);
  } else if (const auto* c = clause.as<Clause::Create>()) {
    for (const Pattern& p : c->patterns) for_each_pattern_variable(p, f);
  } else if (const auto* mg = clause.as<Clause::Merge>()) {
    for (const MergeStatement& ms : mg->merges) for_each_pattern_variable(ms.pattern, f);
  } else {
    return false;
  }
  return true;
}

// The variables of for_each_pattern_variable, added to `names`.
void collect_pattern_variables(const Pattern& pattern, NameSet& names);

// The variables of for_each_clause_variable, added to `names`; false for a
// clause that binds nothing that way.
bool collect_clause_variables(const Clause& clause, NameSet& names);

// The names a WITH projection makes visible after it: each item's alias, or
// for an unaliased bare variable that variable. None when a star item is
// among the items.
std::optional<NameSet> projected_names(const std::vector<ReturnItem>& items);

// The names a CALL binds: its resolved outputs once the executor has
// resolved it, else the names its YIELD items give (none without YIELD).
void add_call_names(const Clause::Call& call, NameSet& names);

// The names in scope after `clause`, from those in scope before it. MATCH,
// OPTIONAL MATCH, CREATE and MERGE add their pattern variables and UNWIND
// its variable; CALL adds what it yields (its resolved outputs once the
// executor has resolved it); WITH leaves exactly what it projects, plus
// everything in scope before it when one of its items is the star. SET,
// DELETE and REMOVE change nothing. Every pass that walks a query's clauses
// asks this one function; the passes whose rules count fewer names (star
// expansion and CALL resolution skip some clauses, the CREATE and MERGE
// rules also forget everything at a lone `WITH *`) say so where they ask.
void advance_scope(const Clause& clause, NameSet& scope);

// The names in scope after all of the query's clauses: what its RETURN sees.
NameSet scope_after_clauses(const Statement::Query& query);

// Adds every variable the expression uses and does not bind itself.
// Comprehensions, quantifiers, REDUCE and pattern comprehensions hide their
// own local names; the start node of a pattern comprehension is a reference.
void collect_variable_references(const Expr& e, NameSet& names);

// The messages shared by several passes.
std::string undefined_variable_message(const std::string& name);  // "... is not in scope"
std::string already_bound_message(const std::string& name);       // "variable 'x' is already bound"

}  // namespace quilfen::parser
