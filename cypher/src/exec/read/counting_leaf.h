// The counting leaves: TriangleCount, PathCount and GroupedDegree, each
// computed whole on the adjacency snapshot (positions and byte masks, no
// row per match) and returned as complete rows.
//
// TriangleCount and PathCount give one row binding `output` to the count
// (0 for an empty graph or an unknown relationship type). GroupedDegree
// gives one row per group of equal group-key values, ordered by the
// canonical key text of those values; no relationship counted gives no row.
// A count window keeps the best `bound` groups and every group tied with
// the last of them.
//
// Vertex filters (a property compared with a constant) are answered
// through the property index of the vertex's label and re-checked against
// the stored values, so 10 finds a stored 10.0 but never "10".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <unordered_set>
#include <vector>

#include "columns/column_set.h"
#include "exec/read/pipeline.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

using RowsOrError = std::expected<std::vector<Row>, std::string>;

RowsOrError triangle_count_leaf(const PipelineContext& ctx,
                                const logical::LogicalPlan::TriangleCount& op);
RowsOrError path_count_leaf(const PipelineContext& ctx, const logical::LogicalPlan::PathCount& op);
RowsOrError grouped_degree_leaf(const PipelineContext& ctx,
                                const logical::LogicalPlan::GroupedDegree& op);

// The nodes of `label` whose property satisfies the predicate.
std::expected<std::unordered_set<uint64_t>, std::string> path_count_filter_ids(
    const PipelineContext& ctx, const std::string& label, const logical::VertexPred& pred);

}  // namespace quilfen::read
