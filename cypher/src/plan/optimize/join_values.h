// Hash joins keyed by equalities between their sides.
//
// A condition such as n.k = x over a join whose one side binds n and the
// other x, when no seek replaced the join, would pair every row of one side
// with every row of the other for its Filter to test. key_joins_by_values
// looks at each stack of Filters right over an inner join (neither side
// optional) and records every equality of the stack whose one operand reads
// only names that the join's left side alone binds and the other only names
// that its right side alone binds as a value key of the join
// (HashJoin::value_keys, the left side's operand first). The executor then
// pairs only rows whose values may be equal; the Filters stay and decide
// each pair as before, so the rows are the same.
//
// An operand that calls rand() is never a key: its value at the join and in
// the Filter would differ. Writing statements are keyed too: no write comes
// between a join and its Filter (a write clause gathers every row of its
// input before it writes, and a join drains a side that writes before the
// other side reads), so a key reads what the Filter reads.
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan key_joins_by_values(LogicalPlan plan);

}  // namespace quilfen::optimize
