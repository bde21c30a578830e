// The column-at-a-time pipeline's entry: runs an optimized read plan of an
// accepted shape (plan.h) column by column, or declines.
//
// try_execute answers none when it declines: for every shape compile_plan
// does not accept (decided before any data is read), for RETURN items whose
// names differ from the projection's, for a seek leaf that binds no node
// id, and for a group count too large to encode. The read executor then
// runs the same plan on the row pipeline. Otherwise it answers the records
// (DISTINCT without LIMIT is left to the caller) or the query's error.
// With `record_keys`, the records made from rows (the groups') also give
// their rows' keys there, one per record (read::rows_to_records); records
// of projected properties give none.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec/expr/query_context.h"
#include "exec/row/row.h"
#include "graph/graph.h"
#include "parser/ast.h"
#include "plan/logical/plan.h"

namespace quilfen::vectorized {

std::expected<std::optional<std::vector<std::vector<Value>>>, std::string> try_execute(
    const exec::QueryContext& query, const logical::LogicalPlan& plan,
    const std::vector<parser::ReturnItem>& items, std::shared_ptr<const binding::SlotLayout> layout,
    std::vector<std::string>* record_keys = nullptr);

}  // namespace quilfen::vectorized
