// Running the CALL clauses of a query before it is planned.
//
// resolve_call_clauses walks the clauses in order, keeping the names bound
// so far (MATCH and OPTIONAL MATCH add their pattern variables, UNWIND its
// variable, WITH replaces them by what it projects, a resolved CALL adds
// its output variables). For each CALL it evaluates the arguments once,
// without bindings (an argument naming a variable fails as unbound), runs
// the built-in procedure of that name (else the registered one, else
// ProcedureNotFound), maps the answer onto the YIELD items and stores the
// rows in the clause. A query that is a single CALL without RETURN gets one
// RETURN item per yielded variable, so its columns carry those names.
//
// Arguments are evaluated in the statement's own evaluation context, so an
// argument behaves as the same expression anywhere else in the statement.
// Procedures run once per statement, before any row is produced, with the
// statement's context (its transaction, interrupt and thread budget), and
// see the committed graph as it was before the statement's own writes; in a
// statement that only reads they see the state the rest of the statement
// sees.
#pragma once

#include <optional>
#include <string>

#include "exec/expr/query_context.h"
#include "graph/graph.h"
#include "parser/ast.h"

namespace quilfen::read {

bool has_call_clause(const parser::Statement::Query& query);

// Rewrites `query` in place; an error text on failure.
std::optional<std::string> resolve_call_clauses(const exec::QueryContext& qc,
                                                parser::Statement::Query& query);

}  // namespace quilfen::read
