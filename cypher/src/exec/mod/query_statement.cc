// Reading queries, and queries whose clauses write: CALL clauses first (on
// the statement's own copy of the query), then the read executor, run
// inside the write protocol when any clause writes.
#include <algorithm>
#include <optional>

#include "exec/mod/handlers.h"
#include "exec/mod/write_protocol.h"
#include "exec/read/call_clauses.h"
#include "exec/read/execute.h"
#include "lmdb/txn.h"

namespace quilfen::exec {

namespace {

bool writes(const Statement::Query& q) {
  return std::any_of(q.clauses.begin(), q.clauses.end(), read::is_write_clause);
}

StatementResult run_resolved_query(graph::Graph& graph, const Statement::Query& query,
                                   const Params& params) {
  if (!writes(query)) return read::execute_read_query(graph, query, params, nullptr);
  // The executor begins the statement's entity cache itself.
  return run_write(graph, WriteCaches::Kept, [&](graph::WriteScope& scope) -> StatementResult {
    return read::execute_read_query(graph, query, params, &scope);
  });
}

}  // namespace

StatementResult run_query_statement(graph::Graph& graph, const Statement::Query& query,
                                    const Params& params, const RegisteredProcedures& procedures) {
  // A reading statement sees one committed state: every scan, lookup,
  // expansion, property read and procedure run on this thread until it ends
  // joins this read transaction (lmdb/txn.h), and the snapshot and columns
  // are used only when built from exactly that state.
  std::optional<lmdb::ReadTxn> view;
  if (!writes(query)) {
    auto begun = graph.store->begin_read();
    if (!begun) return std::unexpected(begun.error().to_string());
    view.emplace(std::move(*begun));
  }
  if (!read::has_call_clause(query)) return run_resolved_query(graph, query, params);
  Statement::Query copy = query;
  if (auto error = read::resolve_call_clauses(graph, copy, procedures, params))
    return std::unexpected(std::move(*error));
  return run_resolved_query(graph, copy, params);
}

}  // namespace quilfen::exec
