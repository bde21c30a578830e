// Plain spellings: rewrites that read a spelling as its plainer neighbour,
// so that the pipelines run it as they run that neighbour. They run on a
// reading statement's plan before projection inlining, children before
// parents, and never change an answer.
//
// - A name a projection binds to a literal, a parameter or a written list
//   of them is read as that value by the operators above, up to where a
//   projection or an aggregate no longer binds it (a WHERE standing on
//   another part of the same MATCH included): `WITH 80 AS lim MATCH (a)
//   WHERE a.age > lim` plans as `MATCH (a) WHERE a.age > 80`.
// - v['k'] and properties(v).k of a node or relationship a pattern bound
//   are v.k, and 'L' IN labels(v) of such a node is v:L: the same values.
// - What nothing above reads goes: a literal item of a projection (`WITH a,
//   1 AS one MATCH (a)-->(b)` plans as `WITH a MATCH (a)-->(b)`; a
//   parameter's item stays, since it fails when the parameter is missing),
//   a literal grouping key beside a key that is not constant, and WITH *
//   over anything but an optional part.
// - UNWIND of a list that collect(v) made of every row (no grouping key, v
//   a pattern's node or relationship) is those rows again when nothing else
//   reads the list: `WITH collect(a) AS xs UNWIND xs AS x` plans as `WITH a
//   AS x`, and as a scan of x where a was a scan.
//
// A name is dropped only where every operator above it is one whose reads
// are known (names_read_by_operator); a subtree with another kind keeps
// everything below it.
#pragma once

#include "plan/logical/plan.h"

namespace quilfen::optimize {

logical::LogicalPlan plain_spellings(logical::LogicalPlan plan);

}  // namespace quilfen::optimize
