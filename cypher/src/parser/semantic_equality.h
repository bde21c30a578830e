// Structural equality of syntax-tree expressions.
//
// Two expressions are equal when they are the same variant with equal fields,
// recursively, down through patterns and property maps; names, keys and
// texts compare byte for byte, numbers by value (so a NaN literal equals
// nothing and 0.0 equals -0.0). The grouping-key rule of aggregating
// projections uses it, and the planner may too.
#pragma once

#include "parser/ast.h"

namespace quilfen::parser {

bool expr_eq(const Expr& a, const Expr& b);
bool literal_eq(const Literal& a, const Literal& b);
bool pattern_eq(const Pattern& a, const Pattern& b);

}  // namespace quilfen::parser
