// The deep aggregate detector over syntax-tree expressions.
//
// contains_aggregate answers whether an expression is or holds count(*) or an
// aggregate function anywhere except inside a pattern comprehension: unlike
// the shallow detector of the projection rules (parser::has_aggregate), it
// enters quantifiers, slices, list comprehensions and REDUCE. The planner
// uses it to decide whether a projection aggregates, and so do the ORDER BY
// rules of the semantic checks.
#pragma once

#include "parser/ast.h"

namespace quilfen::logical {

bool contains_aggregate(const parser::Expr& e);

}  // namespace quilfen::logical
