// Expressions whose evaluation cannot raise.
//
// never_fails answers whether evaluating an expression gives no error
// whatever values the node and relationship properties it reads hold (and,
// with `test`, gives a boolean or null, as an operand of NOT, AND, OR and
// XOR must). The forms it admits: literals, parameters, variables and
// property accesses, id, properties and keys of a variable, and size() of
// a one-step pattern comprehension without WHERE, property maps or range
// whose transform is such a value; comparisons,
// null tests and CONTAINS, STARTS WITH and ENDS WITH of such values; NOT,
// AND, OR and XOR of such tests; count(*) and an aggregate whose argument
// is such a value. Anything else, including
// arithmetic (overflow, division by zero, mixed types) and every other
// function, is taken to fail.
//
// A parameter raises when it is not set, so each one read is appended to
// `params`: the answer holds only once the caller has seen them all set.
// Both read pipelines ask this before they move or skip an evaluation that
// could otherwise have raised first.
#pragma once

#include <string>
#include <vector>

#include "parser/ast.h"

namespace quilfen::expr {

bool never_fails(const parser::Expr& e, bool test, std::vector<std::string>& params);

}  // namespace quilfen::expr
