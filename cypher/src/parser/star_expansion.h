// Expansion of `*` projection items.
//
// The grammar represents a `*` in a WITH or RETURN as an item whose
// expression is the call "__star__". When such an item stands beside other
// items, it is replaced by one bare-variable item per variable bound at that
// point, in bytewise name order; a lone `*` stays as it is for the later
// stages. Fields yielded by CALL are not counted as bound here.
//
// Every projection list of a text is expanded: the parts of a UNION, the
// statements of a multi-statement text, FOREACH bodies (which see the FOREACH
// variable) and the RETURN of the write statements (which see the variables
// of their own patterns).
#pragma once

#include <vector>

#include "parser/ast.h"
#include "parser/semantic_common.h"

namespace quilfen::parser {

// Rewrites the star items of every projection of the statement in place.
void expand_star_projections(Statement& statement);

// Rewrites one projection list in place against the names bound before it.
void expand_star_item(std::vector<ReturnItem>& items, const NameSet& bound);

}  // namespace quilfen::parser
