// Clause grammar: the statement entry of the Cypher grammar.
//
// parse_statement (declared in grammar.h, defined here) reads one statement
// without its separating semicolons: one of the seven statement forms
// (the five write statements with a RETURN part, the direct statements, the
// general query pipeline), followed by any number of UNION [ALL] links whose
// right sides re-enter parse_statement. FOREACH bodies re-enter it as well;
// every re-entry passes the stack guard.
//
// validate_statement is the checking mode: it runs exactly the same rules,
// so it accepts the same language, stops at the same position and records
// the same errors, and drops the tree it built. Nothing on the query road
// needs it; it is there to check a statement's syntax on its own.
//
// The individual rules live in clause_rules.h.
#pragma once

#include <optional>

#include "parser/ast.h"
#include "parser/grammar.h"

namespace quilfen::parser {

// statement: single_statement, then zero or more "UNION" ["ALL"] statement.
// (Declared in grammar.h as the grammar hook.)
std::optional<Statement> parse_statement(ParserState& st);

// The same grammar as parse_statement, keeping nothing: true with the cursor
// after the statement, or false with the failure recorded in the error slot.
bool validate_statement(ParserState& st);

}  // namespace quilfen::parser
