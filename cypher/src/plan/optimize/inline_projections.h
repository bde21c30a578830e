// Projection inlining: a projection whose items only name values the rows
// already hold (a variable, a property of a node or relationship a pattern
// bound, a literal) is read through by the operator above it, so that
// `WITH a.age AS age WHERE age > 80` plans as `WHERE a.age > 80` and
// `WITH a.city AS c, a.age AS g RETURN c, avg(g)` as
// `RETURN a.city AS c, avg(a.age)`. Four rewrites, children before parents:
//
// - A Filter over such a projection (not a barrier) goes below it, its
//   condition reading the items' expressions in place of their names.
// - An Aggregate over such a projection (a barrier or not) reads the items'
//   expressions in its keys and arguments, and the projection goes: an
//   aggregate binds only its own outputs, so the names a barrier hid stay
//   hidden.
// - A projection over such a projection reads the items' expressions, and
//   the lower one goes, when each name the lower one binds stays bound (the
//   upper one is a barrier or binds it too) or nothing above reads it (up
//   to the nearest barrier or aggregate): `WITH a.city AS c RETURN
//   DISTINCT c` plans as `RETURN DISTINCT a.city AS c`, and `WITH a.city
//   AS c, a.age AS g RETURN DISTINCT g` as `RETURN DISTINCT a.age AS g`.
// - A projection over a Sort or a Limit goes below them when the sort keys
//   read only names it passes on: `WITH a, count(*) AS d ORDER BY d DESC
//   LIMIT 3 RETURN a.name, d` plans as `WITH a, count(*) AS d RETURN
//   a.name, d ORDER BY d DESC LIMIT 3`.
//
// Two more test what a pattern binds without reading it. A Filter `v IS
// NOT NULL` of a name that a scan or hop binds outside any optional part (a
// node, a relationship, a variable-length list) goes; count(r) of such a
// variable-length list is count(*), so the list is not built to be
// counted.
//
// The answers are the same because such an item cannot fail (a property of
// a pattern's node or relationship, or of null, is a value; a variable is
// its binding): evaluating it on fewer rows, or not at all, skips no
// error. An expression is read through only when every name it reads maps
// to an expression it can hold in that place; a form that binds names of its
// own (comprehensions, quantifiers, REDUCE) leaves the operator as it is.
// Only statements that do not write are rewritten.
#pragma once

#include "plan/logical/plan.h"

namespace quilfen::optimize {

logical::LogicalPlan inline_projections(logical::LogicalPlan plan);

}  // namespace quilfen::optimize
