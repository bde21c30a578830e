// Optional sides that walk out from a bound node, run from the bound rows.
//
// An OPTIONAL MATCH whose pattern starts at a node the earlier clauses bind
// is planned as an optional hash join: the optional side scans every node
// of that name and expands from each (the row pipeline narrows the scan to
// the outer rows' nodes at run time, but still builds and probes a table of
// every expansion). expand_optional_sides_from_rows replaces such a join by
// an OptionalExpand over the other side: per outer row, the chain's rows
// extending it, or the row once with nulls.
//
// The join qualifies when exactly one side is an OptionalMatch, the join
// keeps no relationship-uniqueness lists nor value keys, and the optional
// side is the
// shape the join-to-expand rewrite grafts (cycles.h, walks_out_of): Filters,
// single hops that extend no path, variable-length steps and a named path's
// projection down to a scan of the one name both sides share, which the
// other side binds as a node. The chain then becomes the branch with its
// scan replaced by the input row (under a label Filter when the scan had a
// label), and the OPTIONAL MATCH's WHERE on the joined rows becomes a
// Filter on top of it, so that a row whose expansions it rejects all gets
// its nulls. Every other optional join stays: a multi-part pattern the
// earlier passes could not make one chain, a side that closes a cycle, a
// join of two OptionalMatch sides.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan expand_optional_sides_from_rows(LogicalPlan plan);

}  // namespace quilfen::optimize
