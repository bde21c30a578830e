// Counts in place of lists that are only measured.
//
// size(collect(x)) is count(x), and size(collect(DISTINCT x)) is
// count(DISTINCT x): collect and count both skip nulls, and DISTINCT takes
// each canonical key once for both (1 and 1.0 one key, an entity by its id,
// lists and maps by their key texts). count_measured_lists rewrites a query
// part so that such a list is counted and never built, whichever pipeline
// then runs it:
// - size(collect(...)) in a WITH's or RETURN's items or ORDER BY becomes
//   count(...);
// - a WITH item collect(...) AS c whose list the later clauses read only
//   through size(c) (following c through WITH items that pass it on as c or
//   c AS d) becomes count(...) AS c, and each of those size(c) becomes c.
// A list read in any other way is left as it is: its elements read, the
// name shown by RETURN, passed through a DISTINCT or grouping WITH (which
// would compare lists), handed to a pattern, a write clause or a CALL, or
// read inside a comprehension. A RETURN item that changes keeps its column
// name.
//
// Expressions a user can make deep are walked with work lists.
#pragma once

#include <optional>

#include "parser/ast.h"

namespace quilfen::logical {

// The query with its measured lists counted, or nullopt when none is.
std::optional<parser::Statement::Query> count_measured_lists(const parser::Statement::Query& q);

}  // namespace quilfen::logical
