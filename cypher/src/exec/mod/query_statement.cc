// Reading queries, and queries whose clauses write: CALL clauses first (on
// the statement's own copy of the query), then the read executor, run
// inside the write protocol when any clause writes.
#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "base/try.h"
#include "exec/mod/handlers.h"
#include "exec/mod/write_protocol.h"
#include "exec/read/call_clauses.h"
#include "exec/read/execute.h"
#include "graph/statement.h"

namespace quilfen::exec {

namespace {

bool writes(const Statement::Query& q) {
  return std::any_of(q.clauses.begin(), q.clauses.end(), read::is_write_clause);
}

// A read transaction of the statement's own, made its transaction while the
// guard lives; no guard when the statement already holds one.
using ReadView = std::expected<std::optional<graph::StatementContext::OwnRead>, std::string>;
ReadView read_unless_begun(const QueryContext& qc) {
  if (qc.statement.has_txn()) return ReadView{};
  auto begun = graph::StatementContext::OwnRead::begin(qc.statement);
  if (!begun) return std::unexpected(begun.error().to_string());
  return ReadView(std::in_place, std::move(*begun));
}

StatementResult run_resolved_query(const QueryContext& qc, const Statement::Query& query) {
  if (!writes(query)) return read::execute_read_query(qc, query, nullptr);
  // The executor begins the statement's entity cache itself.
  return run_write(qc, WriteCaches::Kept, [&](graph::WriteScope& scope) -> StatementResult {
    return read::execute_read_query(qc, query, &scope);
  });
}

// Runs the query's CALL clauses on a copy of it. A writing statement's
// procedures read the committed graph in a read transaction of their own,
// ended before its write begins (LMDB allows one transaction per thread).
std::expected<Statement::Query, std::string> resolve_calls(const QueryContext& qc,
                                                           const Statement::Query& query) {
  Statement::Query copy = query;
  const ReadView view = read_unless_begun(qc);
  if (!view) return std::unexpected(view.error());
  if (auto error = read::resolve_call_clauses(qc, copy)) return std::unexpected(std::move(*error));
  return copy;
}

}  // namespace

StatementResult run_query_statement(const QueryContext& qc, const Statement::Query& query) {
  // A reading statement sees one committed state: every scan, lookup,
  // expansion, property read and procedure reads in this read transaction,
  // which the statement's context hands to them (a second read transaction
  // on this thread would fail, lmdb/txn.h), and the snapshot and columns are
  // used only when built from exactly that state.
  const ReadView view = writes(query) ? ReadView{} : read_unless_begun(qc);
  if (!view) return std::unexpected(view.error());
  if (!read::has_call_clause(query)) return run_resolved_query(qc, query);
  QF_ASSIGN_OR_RETURN(Statement::Query copy, resolve_calls(qc, query));
  return run_resolved_query(qc, copy);
}

}  // namespace quilfen::exec
