#include "exec/mod/dispatch.h"

#include <utility>

#include "exec/mod/handlers.h"
#include "exec/mod/schema_statements.h"

namespace quilfen::exec {

namespace {

// Writing statements wait for the one write path of the storage engine.
ExecResult create_statement(graph::Graph&, const Statement::CreatePattern&, const Params&,
                            int&) {
  return std::unexpected(CypherError::execution(not_supported_yet("CREATE")));
}

}  // namespace

ExecResult execute_statement(graph::Graph& graph, const parser::Statement& statement,
                             const Params& params, const RegisteredProcedures& procedures) {
  return std::visit(
      parser::Overloaded{
          [&](const Statement::Query& s) {
            return classified(run_query_statement(graph, s, params, procedures));
          },
          [&](const Statement::CreatePattern& s) {
            int bindings = 0;
            return create_statement(graph, s, params, bindings);
          },
          [&](const Statement::MatchThenSet& s) {
            return ExecResult(std::unexpected(CypherError::execution(not_supported_yet("match_then_set"))));
          },
          [&](const Statement::MatchThenDelete& s) {
            return ExecResult(std::unexpected(CypherError::execution(not_supported_yet("match_then_delete"))));
          },
          [&](const Statement::Merge& s) { return classified(run_merge(graph, s, params)); },
          [&](const Statement::CreateIndex& s) { return classified(create_index(graph, s)); },
          [&](const Statement::DropIndex& s) { return classified(drop_index(graph, s)); },
          [&](const Statement::Remove& s) {
            return ExecResult(std::unexpected(CypherError::execution(not_supported_yet("match_then_remove"))));
          },
          [&](const Statement::Union& s) {
            return union_statement(graph, s, params, procedures);
          },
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
          [&](const Statement::DropConstraint& s) {
            return classified(drop_constraint(graph, s));
          },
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

ExecResult execute_pipeline(graph::Graph& graph, const std::vector<parser::Statement>& statements,
                            const Params& params, const RegisteredProcedures& procedures) {
  // Variables made by the CREATE statements of the text, seen by the later
  // CREATE statements of the same text.
  int shared = 0;
  QueryResult last = QueryResult::empty();
  for (const parser::Statement& statement : statements) {
    ExecResult r = statement.is<Statement::CreatePattern>()
                       ? create_statement(graph, statement.get<Statement::CreatePattern>(),
                                          params, shared)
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
