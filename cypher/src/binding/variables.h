// Variable sets of expressions.
//
// collect_variables adds to a set every variable an expression depends on:
// the names it refers to and does not bind itself. Predicate push-down puts
// a conjunct above the lowest operator binding all of its variables, index
// selection checks which variables a predicate touches, and the filtered
// expansion decides which of its variables a predicate mentions.
//
// Parameters are not variables. Comprehensions, quantifiers and REDUCE
// collect their inner names in a scope of their own and drop the names they
// bind before passing the rest out; a name they bind still counts when it
// also occurs outside the scope. A pattern comprehension's first node always
// refers to an outer variable; the names it uses in its predicate, its
// transform and the property maps of its pattern count unless the pattern
// binds them. The answer depends on the syntax tree alone.
#pragma once

#include <string>
#include <unordered_set>

#include "parser/ast.h"

namespace quilfen::binding {

using VariableSet = std::unordered_set<std::string>;

void collect_variables(const parser::Expr& e, VariableSet& out);

}  // namespace quilfen::binding
