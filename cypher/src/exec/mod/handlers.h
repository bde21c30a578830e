// The statement handlers the dispatcher calls for the statement kinds whose
// engines live elsewhere: reading queries, the write statements over a MATCH
// part and MERGE, UNION, FOREACH, and COPY / EXPORT DATABASE / IMPORT
// DATABASE. Each is one function in a file of its own; until its engine
// exists its body fails with "... is not supported yet", and the engine's
// issue replaces that file.
//
// Every handler fails with a message text that the dispatcher classifies.
// match_then_set, match_then_delete and match_then_remove run inside the
// dispatcher's write protocol and write through its scope; the other
// writing handlers run the write protocol themselves.
#pragma once

#include "exec/expr/eval.h"
#include "exec/mod/dispatch.h"

namespace quilfen::graph {
struct WriteScope;
}

namespace quilfen::exec {

using parser::Statement;

// The evaluation context of a statement's expressions inside its write
// scope: the scope's graph and transaction, the parameters, and the read
// pipeline's pattern comprehensions.
expr::EvalContext scope_context(const graph::WriteScope& scope, const Params& params);

// A reading query, or one whose clauses write (CALL expansion, then the read
// executor, inside the write protocol when a clause writes).
StatementResult run_query_statement(graph::Graph& graph, const Statement::Query& query,
                                    const Params& params, const RegisteredProcedures& procedures);

// A Match clause holding a statement's MATCH part (patterns, WHERE).
parser::Clause match_part_clause(const std::vector<parser::Pattern>& patterns,
                                 const std::optional<parser::WherePredicate>& where);

// Writes over a MATCH part, run inside the dispatcher's write protocol.
StatementResult match_then_set(graph::WriteScope& scope, const Statement::MatchThenSet& s,
                               const Params& params);
StatementResult match_then_delete(graph::WriteScope& scope, const Statement::MatchThenDelete& s,
                                  const Params& params);
StatementResult match_then_remove(graph::WriteScope& scope, const Statement::Remove& s,
                                  const Params& params);

// Writing statements that run the write protocol themselves.
StatementResult run_merge(graph::Graph& graph, const Statement::Merge& s, const Params& params);
StatementResult create_pattern_return(graph::Graph& graph, const Statement::CreatePatternReturn& s,
                                      const Params& params);
StatementResult match_then_set_return(graph::Graph& graph, const Statement::MatchThenSetReturn& s,
                                      const Params& params);
StatementResult merge_return(graph::Graph& graph, const Statement::MergeReturn& s,
                             const Params& params);
StatementResult match_then_delete_return(graph::Graph& graph,
                                         const Statement::MatchThenDeleteReturn& s,
                                         const Params& params);
StatementResult remove_return(graph::Graph& graph, const Statement::RemoveReturn& s,
                              const Params& params);

// UNION of two statements (each branch dispatched again).
ExecResult union_statement(graph::Graph& graph, const Statement::Union& s, const Params& params,
                           const RegisteredProcedures& procedures);

// FOREACH with its body of write statements.
StatementResult foreach_statement(graph::Graph& graph, const Statement::Foreach& s,
                                  const Params& params);

// Bulk import and export.
StatementResult copy_statement(graph::Graph& graph, const Statement::Copy& s, const Params& params);
StatementResult export_database_statement(graph::Graph& graph, const Statement::ExportDatabase& s,
                                          const Params& params);
StatementResult import_database_statement(graph::Graph& graph, const Statement::ImportDatabase& s,
                                          const Params& params);

// The failure of a handler whose engine is not part of this build yet:
// "<what> is not supported yet".
std::string not_supported_yet(std::string_view what);

}  // namespace quilfen::exec
