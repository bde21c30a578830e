// The statement dispatcher: carries out one parsed statement.
//
// execute_statement picks the handler of each of the 21 statement kinds,
// runs statements that change the graph inside the write protocol
// (write_protocol.h), runs index and constraint statements through the
// storage engine, and turns every failure into a CypherError: the handlers
// fail with message texts, which classify_error sorts into a kind.
// execute_pipeline runs the statements of a multi-statement text in order;
// the first failure ends it, and what the statements before it did stays
// committed, so its message (class prefix kept) ends with a note naming the
// failed statement and how many before it were stored.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exec/expr/query_context.h"
#include "exec/mod/cypher_error.h"
#include "exec/mod/query_result.h"
#include "graph/graph.h"
#include "parser/ast.h"

namespace quilfen::exec {

using ExecResult = std::expected<QueryResult, CypherError>;
// What a handler returns: its result, or an error text still to classify.
using StatementResult = std::expected<QueryResult, std::string>;

ExecResult execute_statement(const QueryContext& qc, const parser::Statement& statement);

ExecResult execute_pipeline(const QueryContext& qc,
                            const std::vector<parser::Statement>& statements);

// The classified error of a handler's result.
inline ExecResult classified(StatementResult r) {
  if (!r) return std::unexpected(classify_error(std::move(r.error())));
  return std::move(*r);
}

}  // namespace quilfen::exec
