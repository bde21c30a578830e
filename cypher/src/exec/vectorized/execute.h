// The column-at-a-time pipeline's entry: runs an optimized read plan of an
// accepted shape (plan.h) column by column, or declines.
//
// try_execute answers none when it declines: for every shape compile_plan
// does not accept (decided before any data is read), for RETURN items whose
// names differ from the projection's, for a seek leaf that binds no node
// id, and for a group count too large to encode. The read executor then
// runs the same plan on the row pipeline. Otherwise it answers the records
// or the query's error. DISTINCT without LIMIT is left to the caller,
// unless the row pipeline's operators ran the top of the plan over what
// the column pipeline handed them (its Distinct, keyed by entity, too):
// the answer is then complete. With `record_keys`, the records made from
// rows (the groups', the handed rows') also give their rows' keys there,
// one per record (read::rows_to_records); records of projected properties
// give none.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/expr/query_context.h"
#include "exec/read/pipeline.h"
#include "exec/row/row.h"
#include "exec/vectorized/plan.h"
#include "graph/graph.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::vectorized {

// The compiled plan try_execute runs: none when it declines the plan's
// shape or, in projection mode, RETURN items named otherwise than the
// projection's. EXPLAIN asks it too. The compiled plan points into `plan`.
std::optional<ColumnPipelinePlan> accept_plan(const logical::LogicalPlan& plan,
                                              const std::vector<parser::ReturnItem>& items);

// The records of a query the column pipeline ran; `complete` when the row
// operators above a grouping or a hand-off ran the plan's top, DISTINCT
// included, so the caller must not apply it again.
struct ColumnAnswer {
  std::vector<std::vector<Value>> records;
  bool complete = false;
};

std::expected<std::optional<ColumnAnswer>, std::string> try_execute(
    const exec::QueryContext& query, const logical::LogicalPlan& plan,
    const std::vector<parser::ReturnItem>& items, std::shared_ptr<const binding::SlotLayout> layout,
    std::vector<std::string>* record_keys = nullptr);

// The rows `plan` makes (its names bound as the row pipeline binds them, in
// its order), made by the column pipeline where it takes the plan; none
// where it declines, or where `ctx` reads inside a write transaction or
// asks for the row pipeline alone. A write clause asks it of its input,
// read in the committed state before its first write.
std::expected<std::optional<std::vector<read::Row>>, std::string> column_rows(
    const read::PipelineContext& ctx, const logical::LogicalPlan& plan);

}  // namespace quilfen::vectorized
