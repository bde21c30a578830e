// EXPLAIN: the description of a text without executing it.
//
// The text is parsed directly (the parse cache is neither read nor filled)
// and everything runs on the calling thread. A reading query is described by
// its optimized plan, marked with the pipeline that runs it and the fast
// paths taken (explain_query); every other statement kind by one
// line naming it, with the label or type and property of index and
// constraint statements and the target and path of COPY, EXPORT and IMPORT.
// A text of several statements is "Pipeline\n" and a UNION "Union\n": their
// parts are neither planned nor listed. Nothing is written and the write
// lock is never taken.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "exec/mod/cypher_error.h"
#include "graph/graph.h"
#include "parser/ast.h"

namespace quilfen::exec {

std::expected<std::string, CypherError> explain(graph::Graph& graph, std::string_view text);

// The rendered optimized plan of a reading query with its marks
// (explain_query.cc).
std::expected<std::string, CypherError> explain_query(graph::Graph& graph,
                                                      const parser::Statement::Query& query);

// The one line of a statement that is not a reading query.
std::string explain_line(const parser::Statement& statement);

}  // namespace quilfen::exec
