// Optional sides turned to start from a bound node.
//
// The row pipeline narrows the scan at the start of an optional side to the
// nodes the outer rows bind to that name, so OPTIONAL MATCH (p)-[:R]->(q)
// after p is bound expands from those nodes only. An optional side written
// towards the bound node, OPTIONAL MATCH (q)-[:R]->(p), starts from a scan
// of q instead. start_optional_sides_at_bound_nodes turns such a side
// around when it is a chain of single hops (Filters anywhere in it) whose
// far end, and not its start, is bound by the other side of the join: the
// chain then starts from an unlabelled scan of the far end; the old start's
// label and every Filter of the side are tested on top of the new chain.
// The side yields the same rows, so the join's answer is unchanged.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan start_optional_sides_at_bound_nodes(LogicalPlan plan);

}  // namespace quilfen::optimize
