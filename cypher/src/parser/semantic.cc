#include "parser/semantic.h"

#include "base/stack_guard.h"
#include "parser/semantic_kinds.h"
#include "parser/semantic_projection.h"
#include "parser/semantic_scope.h"
#include "parser/semantic_writes.h"

namespace quilfen::parser {

namespace {

CheckResult check_query_step8(const Statement::Query& q) {
  if (auto r = check_match_bindings(q); !r) return r;
  NameSet initial;
  for (const Pattern& p : q.patterns) collect_pattern_variables(p, initial);
  if (auto r = check_with_order_by(q.clauses, initial); !r) return r;
  if (auto r = check_return(q); !r) return r;
  if (auto r = check_pattern_bindings(q.patterns); !r) return r;
  for (const Clause& clause : q.clauses) {
    if (auto m = match_part(clause)) {
      if (auto r = check_pattern_bindings(m->match_clauses); !r) return r;
    }
  }
  return check_ok();
}

CheckResult check_by_kind(const Statement& s) {
  if (const auto* q = s.as<Statement::Query>()) return check_query_step8(*q);
  if (const auto* x = s.as<Statement::MatchThenSet>()) return check_pattern_bindings(x->patterns);
  if (const auto* x = s.as<Statement::MatchThenDelete>())
    return check_pattern_bindings(x->patterns);
  if (const auto* x = s.as<Statement::Remove>()) return check_pattern_bindings(x->patterns);
  if (const auto* x = s.as<Statement::MatchThenSetReturn>()) {
    return check_pattern_bindings(x->patterns);
  }
  if (const auto* x = s.as<Statement::MatchThenDeleteReturn>()) {
    return check_pattern_bindings(x->patterns);
  }
  if (const auto* x = s.as<Statement::RemoveReturn>()) return check_pattern_bindings(x->patterns);
  if (const auto* u = s.as<Statement::Union>()) {
    // Each part is checked as a statement of its own. Steps 1 to 5 and 7
    // have just passed over the whole UNION, which implies they pass on each
    // part (the part meets the same scope and bound sets, and step 7's name
    // sets only shrink), so only steps 6 and 8 can still fail there. Running
    // just those keeps a long UNION chain linear instead of quadratic.
    for (const Box<Statement>* part : {&u->left, &u->right}) {
      if (!*part) continue;
      if (auto r = check_variable_kinds(**part); !r) return r;
      if (auto r = base::with_stack_guard([&] { return check_by_kind(**part); }); !r) return r;
    }
    return check_ok();
  }
  if (const auto* f = s.as<Statement::Foreach>()) {
    for (const Statement& body : f->body) {
      if (auto r = check_projections(body); !r) return r;
      if (auto r = check_variable_kinds(body); !r) return r;
    }
    return check_ok();
  }
  if (const auto* p = s.as<Statement::Pipeline>()) {
    for (const Statement& part : p->statements) {
      if (auto r = check_statement(part); !r) return r;
    }
  }
  return check_ok();
}

CheckResult check_statement_impl(const Statement& statement) {
  NameSet scope;
  if (auto r = check_variable_scope(statement, scope); !r) return r;
  if (auto r = check_create_clauses(statement); !r) return r;
  if (auto r = check_merge_clauses(statement); !r) return r;
  if (auto r = check_delete_clauses(statement); !r) return r;
  if (auto r = check_projections(statement); !r) return r;
  if (auto r = check_variable_kinds(statement); !r) return r;
  NameSet paths;
  NameSet nodes;
  NameSet relationships;
  collect_path_variables(statement, paths);
  collect_entity_variables(statement, nodes, relationships);
  if (auto r = check_all_expressions(statement, EntitySets{paths, nodes, relationships}); !r) {
    return r;
  }
  return check_by_kind(statement);
}

}  // namespace

CheckResult check_statement(const Statement& statement) {
  return base::with_stack_guard([&] { return check_statement_impl(statement); });
}

}  // namespace quilfen::parser
