/*
 * Turns each CALL from a name with argument expressions into stored rows, rewriting the parsed
 * query before it is planned. A single pass carries a set of bound names from clause to clause, so
 * a CALL is resolved against the names visible at its own position. The check of variable kinds
 * needs every CALL resolved and therefore follows the pass. An error returns at once and can leave
 * earlier CALL clauses already resolved inside the query.
 */
#include "exec/read/call_clauses.h"

#include <algorithm>
#include <vector>

#include "builtin_procs/registry.h"
#include "exec/expr/eval.h"
#include "exec/expr/var_map.h"
#include "exec/read/pipeline.h"
#include "parser/semantic_common.h"
#include "parser/semantic_kinds.h"
#include "procedure/resolve.h"

namespace quilfen::read {

using parser::Clause;

bool has_call_clause(const parser::Statement::Query& query) {
  return std::any_of(query.clauses.begin(), query.clauses.end(),
                     [](const Clause& c) { return c.is<Clause::Call>(); });
}

std::optional<std::string> resolve_call_clauses(const exec::QueryContext& qc,
                                                parser::Statement::Query& query) {
  if (!has_call_clause(query)) return std::nullopt;
  // The query is known to contain a CALL here, so a lone clause must be that CALL and `columns` is
  // filled exactly once.
  const bool standalone =
      query.clauses.size() == 1 && query.patterns.empty() && query.return_items.empty();
  procedure::NameSet bound;
  for (const parser::Pattern& p : query.patterns) parser::collect_pattern_variables(p, bound);
  std::vector<std::string> columns;
  const expr::EvalContext ectx = qc.eval_context();
  for (Clause& clause : query.clauses) {
    auto* call = clause.as<Clause::Call>();
    if (call == nullptr) {
      // What CREATE and MERGE bind does not count here: their rows are
      // made after every procedure has run.
      if (!clause.is<Clause::Create>() && !clause.is<Clause::Merge>()) {
        parser::advance_scope(clause, bound);
      }
      continue;
    }
    std::vector<Value> args;
    args.reserve(call->args.size());
    const expr::VarMap no_bindings;
    for (const parser::Expr& e : call->args) {
      auto v = expr::eval(ectx, no_bindings, e);
      if (!v) return std::move(v).error();
      args.push_back(std::move(*v));
    }
    std::optional<procedure::ProcedureResult> answer;
    if (auto builtin = builtin_procs::call_builtin(qc.statement, call->name, args)) {
      // The outer optional tells whether a built-in has this name, the inner result whether it
      // succeeded. A failing built-in ends the query and does not fall through to a registered
      // procedure of the same name.
      if (!*builtin) return std::move(*builtin).error();
      answer = std::move(**builtin);
    } else if (auto it = qc.procedures.find(call->name); it != qc.procedures.end()) {
      answer = it->second;
    } else {
      return procedure::not_found_message(call->name);
    }
    auto resolved =
        procedure::resolve_call(*answer, call->yields, call->yield_star, !standalone, bound);
    if (!resolved) return std::move(resolved).error();
    // Copied before the next statement moves `resolved` away.
    if (standalone) columns = resolved->output_vars;
    call->resolved = std::move(*resolved);
    // Has to follow the store above, because the names this clause adds can come from its
    // resolution.
    parser::advance_scope(clause, bound);
  }
  // A CALL without YIELD binds every output, which only its resolution
  // names: those names are values too where a later pattern wants a node.
  if (auto kinds = parser::check_variable_kinds(query); !kinds) return std::move(kinds).error();
  if (standalone) {
    query.return_items.clear();
    for (const std::string& name : columns)
      query.return_items.push_back(
          parser::ReturnItem{parser::Expr::variable(name), std::nullopt, name});
  }
  return std::nullopt;
}

}  // namespace quilfen::read
