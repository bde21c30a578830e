// The column pipeline's ways to the records besides the collapse of the
// last hop (collapse.h): the plain projection (with top-k and DISTINCT
// under LIMIT) and the grouped aggregations.
//
// Simple aggregation groups by dictionary codes of node-property key
// columns (groups.h) and feeds the aggregate states straight from fetched
// columns, read once per distinct id (a bare node's map, its id or a
// property); a DISTINCT aggregation takes an input once per group and code
// (the id's position where the id is the whole key, else the canonical code
// of the value read for the id), in one set of (group, code) pairs for all
// groups, as the ungrouped aggregation takes its codes. General aggregation
// evaluates its keys and arguments once per combination of what they read
// (node properties, entities, relationships' types, nodes' label lists;
// aggregate_entity_codes.h), or binds each batch variable to a map of the
// properties the expressions read (an entity read otherwise to its id) and
// hands the rows to the row pipeline's Aggregate.
//
// The modes live apart: aggregate_projection.cc, aggregate_simple.cc and
// aggregate_general.cc.
//
// The aggregate functions, projection, sorting and record building are the
// row pipeline's. A group count whose mixed-radix code would overflow 64
// bits answers none: the pipeline declines and the row pipeline runs.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/vectorized/groups.h"

namespace quilfen::vectorized {

std::expected<Records, std::string> run_projection(const PipelineContext& ctx,
                                                   const ColumnPipelinePlan& plan,
                                                   ColumnBatch& batch);
MaybeRecords run_simple_aggregation(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                    const ColumnBatch& batch,
                                    const std::vector<parser::ReturnItem>& items);
std::expected<Records, std::string> run_general_aggregation(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch,
    const std::vector<parser::ReturnItem>& items);

}  // namespace quilfen::vectorized
