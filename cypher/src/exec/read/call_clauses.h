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
// Procedures run once per statement, before any row is produced, and see
// the committed graph as it was before the statement's own writes; in a
// statement that only reads they run inside its read transaction, so they
// see the state the rest of the statement sees (lmdb/txn.h).
#pragma once

#include <optional>
#include <string>

#include "exec/mod/params.h"
#include "graph/graph.h"
#include "parser/ast.h"

namespace quilfen::read {

bool has_call_clause(const parser::Statement::Query& query);

// Rewrites `query` in place; an error text on failure.
std::optional<std::string> resolve_call_clauses(graph::Graph& graph,
                                                parser::Statement::Query& query,
                                                const exec::RegisteredProcedures& registry,
                                                const ValueMap& params);

}  // namespace quilfen::read
