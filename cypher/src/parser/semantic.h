// Semantic analysis driver.
//
// check_statement runs the checks of a parsed (and star-expanded) statement
// in a fixed order and returns the first message:
//   1 variable scope          5 projections (columns, aggregation, aliases, WHERE)
//   2 CREATE rules            6 variable kinds
//   3 MERGE rules             7 function and argument checks of expressions
//   4 DELETE targets          8 per statement kind: MATCH bindings, WITH and
//                               RETURN ORDER BY rules; UNION parts and the
//                               statements of a multi-statement text are
//                               checked whole, one after the other.
// Each step runs over the whole statement before the next starts, and they
// do not all enter the same places (step 1 skips the statements of a
// multi-statement text, for instance), so the order decides which of several
// faults is reported. The checks only read the tree.
#pragma once

#include "parser/ast.h"
#include "parser/semantic_common.h"

namespace quilfen::parser {

CheckResult check_statement(const Statement& statement);

}  // namespace quilfen::parser
