// COPY, EXPORT DATABASE and IMPORT DATABASE: the dispatcher's arms over the
// bulk import and export library (exec/copy).
#include "exec/copy/copy_from.h"
#include "exec/copy/export.h"
#include "exec/copy/import.h"
#include "exec/mod/handlers.h"
#include "exec/mod/run_query.h"
#include "graph/snapshots.h"

namespace quilfen::exec {

StatementResult copy_statement(const QueryContext& qc, const Statement::Copy& s) {
  graph::Graph& graph = qc.graph();
  copy::ImportIdMap ids;
  auto outcome = copy::copy_from(qc, s, ids);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (auto r = graph::refresh_snapshot(graph, &outcome->loaded); !r)
    return std::unexpected("failed to rebuild CSR after import: " + r.error().to_string());
  QueryResult result;
  result.columns = copy::copy_result_columns();
  result.records.push_back(copy::copy_result_row(*outcome, s.target));
  return result;
}

StatementResult export_database_statement(const QueryContext& qc,
                                          const Statement::ExportDatabase& s) {
  if (auto r = copy::export_database(qc, s); !r) return std::unexpected(std::move(r.error()));
  QueryResult result;
  result.columns = {"exported"};
  result.records.push_back({Value::boolean(true)});
  return result;
}

StatementResult import_database_statement(const QueryContext& qc,
                                          const Statement::ImportDatabase& s) {
  const Params& params = qc.params();
  // The script statements run through the query entry, each a statement of
  // its own inside this one: under its interrupt, and in the import's write.
  copy::RunStatement run = [&](std::string_view text) -> std::expected<void, std::string> {
    auto r = run_query_inside(qc.statement, text, params);
    if (!r) return std::unexpected(r.error().display());
    return {};
  };
  auto records = copy::import_database(qc, s, run);
  if (!records) return std::unexpected(std::move(records.error()));
  QueryResult result;
  result.columns = copy::copy_result_columns();
  result.records = std::move(*records);
  return result;
}

}  // namespace quilfen::exec
