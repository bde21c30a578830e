// Naming the Cypher forms the grammar does not take.
//
// A text that uses one of them fails to parse where the form begins, and the
// plain syntax error ("found '{' ... expected something else") does not say
// why. After a failed parse, unsupported_form looks at the tokens around the
// furthest failure and, when they show one of these forms, gives the message
// that names it and the form that does the same, where there is one:
//   a pattern as a condition or value   WHERE NOT (a)--(), exists((a)-[]->())
//   EXISTS { ... }, COUNT { ... },
//   CALL { ... }                         subqueries
//   CONSTRAINT ... FOR ... REQUIRE       the other spelling of constraints
//   (n $props), [r:T $props]             a parameter as a pattern's properties
//   SET n = map, SET n += map            whole-map property writes
//   n {.key, ...}                        map projections
//   shortestPath(...), allShortestPaths(...)
//   SHOW ..., LOAD CSV ...
//   BEGIN, COMMIT, ROLLBACK              multi-statement transactions
//   size((a)-->()), length((a)-->())     a pattern as their argument
//   (a)<-->(b)                           arrows at both ends
//   MATCH (n) FOREACH (...)              FOREACH after another clause
//   CREATE INDEX name FOR ..., DROP INDEX name, INDEX ON :L(k),
//   CONSTRAINT name ..., ... IS NODE KEY,
//   CREATE FULLTEXT|TEXT|VECTOR|RANGE INDEX,
//   ... IF NOT EXISTS, ... IF EXISTS,
//   ASSERT n.key IS NOT NULL            other spellings of schema statements
//   ASSERT (n.a, n.b) IS UNIQUE,
//   ON (n.a, n.b)                        composite constraints and indexes
//   (n:$label), [r:$type]                a parameter as a label or type
//   EXPLAIN ..., PROFILE ...             given to the query entry
//   COPY N FROM $path                    a parameter as COPY's file
// Each message reads "SyntaxError(NotSupported): <form> is not supported..."
// and the failure keeps its position. Only a failed parse is looked at, so a
// text the grammar takes is never refused here.
#pragma once

#include <optional>
#include <string>

#include "parser/token.h"

namespace quilfen::parser {

// The message naming the form the failure at token `position` of `tokens`
// falls in, or nothing when it falls in none of them.
std::optional<std::string> unsupported_form(const TokenList& tokens, size_t position);

}  // namespace quilfen::parser
