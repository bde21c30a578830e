// The Aggregate operator's body: groups its whole input by the grouping
// items and computes every aggregation per group.
//
// A row finds its group by the compact key of its items (group_keys.h): a
// bare variable holding an entity id or a plain value is keyed by its slot
// as it stands, any other item by the value it evaluates to (a node or
// relationship value as that entity's id). Groups come out in the byte
// order of their key texts -- the items' key texts (expr::append_group_key)
// joined by a zero byte -- not in order of first appearance. When every
// item that needs evaluating reads one variable alone, the group is
// remembered per entity of that variable and the items are evaluated once
// per entity. Without grouping items there is always exactly one group, so
// count(*) over no rows gives one row with 0.
//
// A DISTINCT aggregation whose argument reads one variable alone (v, id(v),
// v.k, an expression of them) drops a row whose variable holds an entity
// the group already took, by its id, before evaluating anything: the work
// of DISTINCT is that of count(DISTINCT v), whatever the function. Each
// DISTINCT aggregation keeps the keys it took in one set for all its groups
// (DistinctInputs), so grouped and ungrouped forms key alike. Where
// the argument is a property of that variable (v.k), in a statement that
// writes nothing, the nodes taken have their values read together from the
// property columns once the input is exhausted, and are fed in row order.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exec/read/pipeline.h"

namespace quilfen::read {

std::expected<std::vector<Row>, std::string> aggregate_rows(
    const PipelineContext& ctx, ExecOp& input, const std::vector<logical::ProjectionItem>& group_by,
    const std::vector<logical::AggregationItem>& aggregations);

}  // namespace quilfen::read
