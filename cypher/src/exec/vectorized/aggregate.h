// The column pipeline's three ways to the records: the plain projection
// (with top-k and DISTINCT under LIMIT), the grouped aggregations, and the
// last hop collapsed into grouped counts.
//
// Simple aggregation groups by dictionary codes of node-property key
// columns and feeds the aggregate states straight from fetched columns;
// general aggregation binds each batch variable to a map of the properties
// the expressions read and hands the rows to the row pipeline's Aggregate.
// The collapse counts, per distinct source of the last hop, the
// relationships reaching an accepted terminal, without making a row per
// match; under ORDER BY on the count with LIMIT only the best-counted groups
// (every group tied at the cut included) become rows.
//
// The aggregate functions, projection, sorting and record building are the
// row pipeline's. A group count whose mixed-radix code would overflow 64
// bits answers none: the pipeline declines and the row pipeline runs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

using MaybeRecords = std::expected<std::optional<Records>, std::string>;

std::expected<Records, std::string> run_projection(const PipelineContext& ctx,
                                                   const ColumnPipelinePlan& plan,
                                                   ColumnBatch& batch);
MaybeRecords run_simple_aggregation(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                    const ColumnBatch& batch,
                                    const std::vector<parser::ReturnItem>& items);
std::expected<Records, std::string> run_general_aggregation(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch,
    const std::vector<parser::ReturnItem>& items);
MaybeRecords collapse_hops_to_counts(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                     const ColumnBatch& batch,
                                     const std::vector<parser::ReturnItem>& items);

// The positions of the `wanted` best-counted groups and of every group tied
// with the last of them; none when every group is wanted.
std::optional<std::vector<size_t>> select_groups_by_count(const std::vector<uint64_t>& counts,
                                                          uint64_t wanted, bool descending);

}  // namespace quilfen::vectorized
