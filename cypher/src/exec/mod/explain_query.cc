// The plan of a reading query, as execution on this thread would run it:
// the pipeline that takes it and the fast paths each chooses are marked by
// asking the functions execution decides them with.
#include "exec/mod/explain.h"
#include "exec/mod/row_pipeline.h"
#include "exec/read/execute.h"
#include "exec/read/marks.h"
#include "exec/vectorized/execute.h"
#include "exec/vectorized/marks.h"
#include "plan/explain.h"
#include "plan/optimize/optimize.h"

namespace quilfen::exec {

namespace {

explain::PlanMarks plan_marks(const logical::LogicalPlan& plan,
                              const parser::Statement::Query& query, bool row_only) {
  explain::PlanMarks marks;
  const bool read_only = !logical::has_write_part(plan);
  std::optional<vectorized::ColumnPipelinePlan> columns;
  if (read::column_pipeline_offered(query, row_only)) {
    columns = vectorized::accept_plan(plan, query.return_items);
  }
  if (!columns) {
    read::mark_row_pipeline(plan, nullptr, read_only, marks);
    return marks;
  }
  vectorized::mark_column_pipeline(plan, *columns, marks);
  // Above a grouping the row pipeline's operators run over its group rows.
  if (columns->upper) read::mark_row_pipeline(*columns->upper, columns->grouping, true, marks);
  return marks;
}

}  // namespace

std::expected<std::string, CypherError> explain_query(graph::Graph& graph,
                                                      const parser::Statement::Query& query) {
  const bool row_only = row_pipeline_only();
  std::expected<logical::LogicalPlan, std::string> plan;
  try {
    plan = explain::plan_for_explain(&graph, query, row_only);
  } catch (const optimize::InternalError& e) {
    return std::unexpected(classify_error(e.what()));
  }
  if (!plan) return std::unexpected(CypherError::planner(std::move(plan.error())));
  const explain::PlanMarks marks = plan_marks(*plan, query, row_only);
  return explain::render_plan(*plan, 0, &marks);
}

}  // namespace quilfen::exec
