// FOREACH: the body statements run once per element of the list, all in one
// write transaction, each element's run seeing the writes of the earlier
// ones. The loop variable reaches expressions as the parameter of its name
// (exec/write/foreach_rewrite.h) and is also bound as a variable, so a pattern or a
// SET / REMOVE / DELETE target that names it means the element itself (a
// node carried as a value is that node). The first failure undoes the whole
// statement.
#include <algorithm>
#include <utility>

#include "base/try.h"
#include "exec/expr/eval.h"
#include "exec/mod/handlers.h"
#include "exec/mod/write_protocol.h"
#include "exec/read/execute.h"
#include "exec/write/create.h"
#include "exec/write/foreach_rewrite.h"
#include "exec/write/merge.h"

namespace quilfen::exec {

namespace {

using parser::Clause;
using S = parser::Statement;

constexpr std::string_view kUnsupported = "unsupported statement in FOREACH body";

bool names_var(const std::vector<parser::SetItem>& items, const std::string& var) {
  return std::any_of(items.begin(), items.end(), [&](const parser::SetItem& i) {
    return std::visit([&](const auto& x) { return x.variable == var; }, i.v);
  });
}
bool names_var(const std::vector<parser::RemoveItem>& items, const std::string& var) {
  return std::any_of(items.begin(), items.end(), [&](const parser::RemoveItem& i) {
    return std::visit([&](const auto& x) { return x.variable == var; }, i.v);
  });
}
bool names_var(const std::vector<parser::Expr>& targets, const std::string& var) {
  return std::any_of(targets.begin(), targets.end(), [&](const parser::Expr& e) {
    const auto* p = e.as<parser::Expr::Prop>();
    return p != nullptr && p->key.empty() && p->variable == var;
  });
}

// UNWIND [$var] AS var: binds the loop variable to the element.
Clause bind_loop_var(const std::string& var) {
  parser::Expr::FunctionCall one{"__list__", {parser::Expr(parser::Expr::Param{var})}};
  return Clause(Clause::Unwind{parser::Expr(std::move(one)), var});
}

// MATCH part and write clause as a query whose first clause binds the loop
// variable to the element ($var), for write targets that name it.
StatementResult run_with_loop_var(const QueryContext& qc, graph::WriteScope& scope,
                                  const std::string& var,
                                  const std::vector<parser::Pattern>& patterns,
                                  const std::optional<parser::WherePredicate>& where,
                                  Clause write) {
  S::Query q;
  q.clauses.push_back(bind_loop_var(var));
  if (!patterns.empty()) q.clauses.push_back(match_part_clause(patterns, where));
  q.clauses.push_back(std::move(write));
  return read::execute_read_query(qc, q, &scope);
}

// A general query body with the loop variable bound before its first clause,
// so that SET, REMOVE, DELETE and patterns of its clauses can name it. (The
// leading MATCH of a query without clauses becomes a clause of its own.)
StatementResult run_query_body(const QueryContext& qc, graph::WriteScope& scope,
                               const S::Query& body, const std::string& var) {
  S::Query q = body;
  q.clauses.clear();
  q.clauses.push_back(bind_loop_var(var));
  if (body.clauses.empty() && !body.patterns.empty()) {
    q.clauses.push_back(match_part_clause(body.patterns, body.where_clause));
  }
  q.patterns.clear();
  q.where_clause.reset();
  for (const Clause& c : body.clauses) q.clauses.push_back(c);
  return read::execute_read_query(qc, q, &scope);
}

StatementResult run_body(const QueryContext& qc, graph::WriteScope& scope, const S& body,
                         const std::string& var, const expr::VarMap& loop) {
  if (const auto* q = body.as<S::Query>()) {
    if (!q->return_items.empty()) return std::unexpected(std::string(kUnsupported));
    return run_query_body(qc, scope, *q, var);
  }
  if (const auto* c = body.as<S::CreatePattern>()) {
    expr::VarMap bindings = loop;
    QF_TRY(write::create_patterns(scope, c->patterns, bindings, qc.eval_context(&scope.txn)));
    return QueryResult{};
  }
  if (const auto* m = body.as<S::Merge>()) {
    QF_TRY(write::merge_pattern(scope, m->merge, loop, qc.eval_context(&scope.txn)));
    return QueryResult{};
  }
  if (const auto* s = body.as<S::MatchThenSet>()) {
    if (!names_var(s->set_items, var)) return match_then_set(qc, scope, *s);
    return run_with_loop_var(qc, scope, var, s->patterns, s->where_clause,
                             Clause(Clause::Set{s->set_items}));
  }
  if (const auto* d = body.as<S::MatchThenDelete>()) {
    if (!names_var(d->targets, var)) return match_then_delete(qc, scope, *d);
    return run_with_loop_var(qc, scope, var, d->patterns, d->where_clause,
                             Clause(Clause::Delete{d->targets, d->detach}));
  }
  if (const auto* r = body.as<S::Remove>()) {
    if (!names_var(r->remove_items, var)) return match_then_remove(qc, scope, *r);
    return run_with_loop_var(qc, scope, var, r->patterns, r->where_clause,
                             Clause(Clause::Remove{r->remove_items}));
  }
  return std::unexpected(std::string(kUnsupported));
}

std::vector<Value> elements_of(Value list) {
  if (list.is_null()) return {};
  if (list.is_list()) return list.as_list();
  return {std::move(list)};
}

}  // namespace

StatementResult foreach_statement(const QueryContext& qc, const Statement::Foreach& s) {
  return run_write(qc, WriteCaches::Fresh, [&](graph::WriteScope& scope) -> StatementResult {
    const expr::EvalContext ctx = qc.eval_context(&scope.txn);
    QF_ASSIGN_OR_RETURN(Value list, expr::eval(ctx, expr::VarMap{}, s.list));
    std::vector<S> body;
    for (const S& b : s.body) body.push_back(write::foreach_rewrite_statement(b, s.variable));
    for (Value& element : elements_of(std::move(list))) {
      Params each = qc.params();
      each.set(s.variable, element);
      const QueryContext::ParamsScope with_element(qc, each);
      expr::VarMap loop;
      loop.bind(s.variable, row::RowSlot(element));
      for (const S& b : body) QF_TRY(run_body(qc, scope, b, s.variable, loop));
    }
    return QueryResult{};
  });
}

}  // namespace quilfen::exec
