#include "exec/mod/dispatch.h"

#include <utility>

#include "base/try.h"
#include "exec/expr/functions/functions.h"
#include "exec/mod/handlers.h"
#include "exec/mod/schema_statements.h"
#include "exec/mod/write_protocol.h"
#include "exec/read/pipeline.h"
#include "exec/write/create.h"
#include "plan/optimize/optimize.h"

namespace quilfen::exec {

namespace {

// Runs the patterns of one CREATE statement in a write of their own; the
// variables they bind are added to `bindings`, so later patterns (and, in a
// pipeline, later CREATE statements) reuse the nodes they name.
ExecResult create_statement(graph::Graph& graph, const Statement::CreatePattern& s,
                            const Params& params, expr::VarMap& bindings) {
  return classified(
      run_write(graph, WriteCaches::Fresh, [&](graph::WriteScope& scope) -> StatementResult {
        expr::VarMap working = bindings;
        QF_TRY(write::create_patterns(scope, s.patterns, working, scope_context(scope, params)));
        bindings = std::move(working);
        return QueryResult::empty();
      }));
}

// A statement whose work runs inside the dispatcher's write protocol.
template <class Handler, class Payload>
ExecResult in_write(graph::Graph& graph, WriteCaches caches, Handler handler,
                    const Payload& payload, const Params& params) {
  return classified(run_write(
      graph, caches, [&](graph::WriteScope& scope) { return handler(scope, payload, params); }));
}

ExecResult dispatch_statement(graph::Graph& graph, const parser::Statement& statement,
                              const Params& params, const RegisteredProcedures& procedures);

}  // namespace

expr::EvalContext scope_context(const graph::WriteScope& scope, const Params& params) {
  return read::statement_context(scope.graph, params, &scope.txn);
}

ExecResult execute_statement(graph::Graph& graph, const parser::Statement& statement,
                             const Params& params, const RegisteredProcedures& procedures) {
  // Compiled =~ patterns live for one statement.
  struct RegexCacheReset {
    ~RegexCacheReset() { expr::clear_regex_cache(); }
  } reset_regex_cache;
  // A broken optimizer invariant ends this statement only; the write
  // protocol's guards have aborted its transaction by the time it lands.
  try {
    return dispatch_statement(graph, statement, params, procedures);
  } catch (const optimize::InternalError& e) {
    return std::unexpected(classify_error(e.what()));
  }
}

namespace {

ExecResult dispatch_statement(graph::Graph& graph, const parser::Statement& statement,
                              const Params& params, const RegisteredProcedures& procedures) {
  return std::visit(
      parser::Overloaded{
          [&](const Statement::Query& s) {
            return classified(run_query_statement(graph, s, params, procedures));
          },
          [&](const Statement::CreatePattern& s) {
            expr::VarMap bindings;
            return create_statement(graph, s, params, bindings);
          },
          [&](const Statement::MatchThenSet& s) {
            return in_write(graph, WriteCaches::Fresh, match_then_set, s, params);
          },
          [&](const Statement::MatchThenDelete& s) {
            return in_write(graph, WriteCaches::Kept, match_then_delete, s, params);
          },
          [&](const Statement::Merge& s) { return classified(run_merge(graph, s, params)); },
          [&](const Statement::CreateIndex& s) { return classified(create_index(graph, s)); },
          [&](const Statement::DropIndex& s) { return classified(drop_index(graph, s)); },
          [&](const Statement::Remove& s) {
            return in_write(graph, WriteCaches::Fresh, match_then_remove, s, params);
          },
          [&](const Statement::Union& s) { return union_statement(graph, s, params, procedures); },
          [&](const Statement::CreatePatternReturn& s) {
            return classified(create_pattern_return(graph, s, params));
          },
          [&](const Statement::MatchThenSetReturn& s) {
            return classified(match_then_set_return(graph, s, params));
          },
          [&](const Statement::Foreach& s) {
            return classified(foreach_statement(graph, s, params));
          },
          [&](const Statement::CreateConstraint& s) {
            return classified(create_constraint(graph, s));
          },
          [&](const Statement::DropConstraint& s) { return classified(drop_constraint(graph, s)); },
          [&](const Statement::MergeReturn& s) {
            return classified(merge_return(graph, s, params));
          },
          [&](const Statement::MatchThenDeleteReturn& s) {
            return classified(match_then_delete_return(graph, s, params));
          },
          [&](const Statement::RemoveReturn& s) {
            return classified(remove_return(graph, s, params));
          },
          [&](const Statement::Copy& s) { return classified(copy_statement(graph, s, params)); },
          [&](const Statement::ExportDatabase& s) {
            return classified(export_database_statement(graph, s, params));
          },
          [&](const Statement::ImportDatabase& s) {
            return classified(import_database_statement(graph, s, params));
          },
          [&](const Statement::Pipeline& s) {
            return execute_pipeline(graph, s.statements, params, procedures);
          },
      },
      statement.v);
}

}  // namespace

ExecResult execute_pipeline(graph::Graph& graph, const std::vector<parser::Statement>& statements,
                            const Params& params, const RegisteredProcedures& procedures) {
  // Variables made by the CREATE statements of the text, seen by the later
  // CREATE statements of the same text.
  expr::VarMap shared;
  QueryResult last = QueryResult::empty();
  for (const parser::Statement& statement : statements) {
    ExecResult r =
        statement.is<Statement::CreatePattern>()
            ? create_statement(graph, statement.get<Statement::CreatePattern>(), params, shared)
            : execute_statement(graph, statement, params, procedures);
    if (!r) return r;
    last = std::move(*r);
  }
  last.statement_count = statements.size();
  return last;
}

std::string not_supported_yet(std::string_view what) {
  std::string out(what);
  out += " is not supported yet";
  return out;
}

}  // namespace quilfen::exec
