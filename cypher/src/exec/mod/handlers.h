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
#include "exec/expr/query_context.h"
#include "exec/mod/dispatch.h"

namespace quilfen::graph {
struct WriteScope;
}

namespace quilfen::exec {

using parser::Statement;

// A reading query, or one whose clauses write (CALL expansion, then the read
// executor, inside the write protocol when a clause writes).
StatementResult run_query_statement(const QueryContext& qc, const Statement::Query& query);

// A Match clause holding a statement's MATCH part (patterns, WHERE).
parser::Clause match_part_clause(const std::vector<parser::Pattern>& patterns,
                                 const std::optional<parser::WherePredicate>& where);

// Writes over a MATCH part, run inside the dispatcher's write protocol.
StatementResult match_then_set(const QueryContext& qc, graph::WriteScope& scope,
                               const Statement::MatchThenSet& s);
StatementResult match_then_delete(const QueryContext& qc, graph::WriteScope& scope,
                                  const Statement::MatchThenDelete& s);
StatementResult match_then_remove(const QueryContext& qc, graph::WriteScope& scope,
                                  const Statement::Remove& s);

// Writing statements that run the write protocol themselves.
StatementResult run_merge(const QueryContext& qc, const Statement::Merge& s);
StatementResult create_pattern_return(const QueryContext& qc,
                                      const Statement::CreatePatternReturn& s);
StatementResult match_then_set_return(const QueryContext& qc,
                                      const Statement::MatchThenSetReturn& s);
StatementResult merge_return(const QueryContext& qc, const Statement::MergeReturn& s);
StatementResult match_then_delete_return(const QueryContext& qc,
                                         const Statement::MatchThenDeleteReturn& s);
StatementResult remove_return(const QueryContext& qc, const Statement::RemoveReturn& s);

// UNION of two statements (each branch dispatched again).
ExecResult union_statement(const QueryContext& qc, const Statement::Union& s);

// FOREACH with its body of write statements.
StatementResult foreach_statement(const QueryContext& qc, const Statement::Foreach& s);

// Bulk import and export.
StatementResult copy_statement(const QueryContext& qc, const Statement::Copy& s);
StatementResult export_database_statement(const QueryContext& qc,
                                          const Statement::ExportDatabase& s);
StatementResult import_database_statement(const QueryContext& qc,
                                          const Statement::ImportDatabase& s);

// The failure of a handler whose engine is not part of this build yet:
// "<what> is not supported yet".
std::string not_supported_yet(std::string_view what);

}  // namespace quilfen::exec
