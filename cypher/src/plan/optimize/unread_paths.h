// Named paths nothing reads. `MATCH p = (a)-[:T*1..2]->(b) RETURN count(*)`
// names a path that no expression reads: the hops need not record it, and a
// hop that records no path runs on the same paths as an unnamed pattern (the
// column pipeline takes it, the counting passes may count it).
//
// The planner binds p by a projection of a made-up name under which the
// pattern's hops record the path. When no expression of the plan reads p,
// that projection item goes (the projection too, once it has no item left);
// then every hop whose made-up name nothing reads stops recording it. The
// rows are the same, less a column no one reads, so the answers are too.
//
// A plan that may read a name without writing it (a star projection, a
// DISTINCT of whole rows, a write clause or a procedure call, whose parts
// are not walked here) is left as it is.
#pragma once

#include "plan/logical/plan.h"

namespace quilfen::optimize {

logical::LogicalPlan drop_unread_paths(logical::LogicalPlan plan);

}  // namespace quilfen::optimize
