// FOREACH body preparation: the loop variable reaches the body as the query
// parameter of the same name. Each rewrite returns a copy in which reading
// the loop variable L becomes $L (and L.k becomes $L['k']); variables that
// a comprehension, quantifier or reduce declares under the name L hide it
// in their own scope. Variables of patterns, SET and REMOVE targets, labels
// and map keys are left as they are.
#pragma once

#include <string>

#include "parser/ast.h"

namespace quilfen::write {

parser::Expr foreach_rewrite_expr(const parser::Expr& e, const std::string& var);
parser::Pattern foreach_rewrite_pattern(const parser::Pattern& p, const std::string& var);
parser::SetItem foreach_rewrite_set_item(const parser::SetItem& item, const std::string& var);
parser::WherePredicate foreach_rewrite_where(const parser::WherePredicate& w,
                                             const std::string& var);
parser::Statement foreach_rewrite_statement(const parser::Statement& s, const std::string& var);

}  // namespace quilfen::write
