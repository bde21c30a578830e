// The plan of a reading query, as execution on this thread would run it.
#include "exec/mod/explain.h"
#include "exec/mod/row_pipeline.h"
#include "plan/explain.h"
#include "plan/optimize/optimize.h"

namespace quilfen::exec {

std::expected<std::string, CypherError> explain_query(graph::Graph& graph,
                                                      const parser::Statement::Query& query) {
  std::expected<std::string, std::string> text;
  try {
    text = explain::explain_query(&graph, query, row_pipeline_only());
  } catch (const optimize::InternalError& e) {
    return std::unexpected(classify_error(e.what()));
  }
  if (!text) return std::unexpected(CypherError::planner(std::move(text.error())));
  return std::move(*text);
}

}  // namespace quilfen::exec
