// The filtered expansion of the row pipeline.
//
// expand_with_filter expands one single hop (either direction or both) and
// applies the filters handed to it (ExecOp::Expand::filters) in one pass: a
// predicate that does not look at the hop's new variables filters the input
// rows before they are expanded; one that reads the relationship through
// one property (and nothing of the new node) is decided for all of the
// batch's relationships at once, their values read together and, when it
// reads nothing else of the row, once per distinct value; a label test of
// the node reached, once per distinct node; the rest are decided per
// expanded row.
// Each condition is decided as a Filter's condition (filter.h) would be.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "exec/read/pipeline.h"
#include "plan/logical/plan.h"

namespace quilfen::read {

// Whether the Filter runs fused with the hop below it and reads the hop's
// relationship through one property and nothing of the new node (r.w <
// 100, r.w = a.x, r.w IN [1, 2]): that property is then read for the
// relationships of a whole batch at once. EXPLAIN asks this too.
bool filters_relationship_property_in_batch(const logical::LogicalPlan::Filter& f);

std::expected<std::vector<Row>, std::string> expand_with_filter(const PipelineContext& ctx,
                                                                std::vector<Row> rows,
                                                                const ExecOp::Expand& op);

}  // namespace quilfen::read
