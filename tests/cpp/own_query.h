// A statement of a test's own over a graph, made as a Python method's frame
// makes one (no interrupt unless one is given): the statement context and,
// for tests that drive single operators, the query context over it.
#pragma once

#include <string_view>

#include "exec/expr/query_context.h"
#include "exec/mod/run_query.h"
#include "graph/statement.h"

namespace quilfen::testing {

struct OwnQuery {
  OwnQuery(graph::Graph& graph, const exec::Params& params, base::Interrupt* interrupt = nullptr)
      : statement(graph, interrupt), query(statement, params, procedures, false) {}
  OwnQuery(const OwnQuery&) = delete;
  OwnQuery& operator=(const OwnQuery&) = delete;

  graph::StatementContext statement;
  const exec::RegisteredProcedures procedures;  // none
  exec::QueryContext query;
};

// Runs `text` as a statement of its own over `graph`.
inline exec::ExecResult run_own(graph::Graph& graph, std::string_view text,
                                const exec::Params& params) {
  const graph::StatementContext ctx(graph);
  return exec::run_query(ctx, text, params);
}

}  // namespace quilfen::testing
