// Relationship types tested by a WHERE: `WHERE type(r) = 'T'` (either side)
// and `WHERE type(r) IN ['T', 'U']` over the single hop that binds r become
// the hop's own type, [r:T] and [r:T|U], and the Filter goes: a hop walks
// only its type's relationships, where the test would read every
// relationship's type. Only a hop of one relationship whose type is not
// written already is rewritten; the answers are the same, since the test
// keeps exactly the relationships of those types (a relationship always has
// a type, so none is null).
#pragma once

#include "plan/optimize/passes.h"

namespace quilfen::optimize {

LogicalPlan hop_type_tests(LogicalPlan plan);

}  // namespace quilfen::optimize
