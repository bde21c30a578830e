// Join clusters regrouped so that correlated property conditions become
// seeks.
//
// Comma-separated patterns and consecutive MATCH clauses become a tree of
// inner hash joins. A condition such as a.name = pr[0], where a is a plain
// label scan and pr comes from another input of the same tree, can only be
// placed where a's scan and pr's input meet; when the tree joins a's scan
// with a third input first, the condition sits over a cross product.
//
// correlate_join_clusters looks at each maximal tree of inner joins (an
// optional side, a write or a barrier ends it) and, when some input is a
// plain label scan whose variable has such an equality (on a property or on
// its id) reading only names of other inputs, rebuilds the tree left-deep:
// every other input first, in their order, then each such scan after the
// inputs its condition reads; an input that writes (the clauses before a
// MATCH that follows a write) stays first, the side a join never builds.
// Push-down then places each condition at the join of its scan, and the
// index-seek pass turns it into a correlated seek. Inner joins on shared
// names are associative and commutative, so the rows are the same. A tree
// without such a scan is left as it is.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan correlate_join_clusters(LogicalPlan plan, const PredicateList& predicates);

}  // namespace quilfen::optimize
