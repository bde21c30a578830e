// Pieces of the expression grammar shared between its source files.
#pragma once

#include <optional>

#include "parser/ast.h"
#include "parser/grammar.h"

namespace quilfen::parser::expr_detail {

// A nested expression: the whole expression rule at the lowest power, entered
// through the stack guard. Restores the position when it fails.
std::optional<Expr> nested_expression(ParserState& st);

// The three bracket forms, tried in order from just after "[" (pattern
// comprehension, list comprehension, list literal); each reads its "]".
std::optional<Expr> bracket_expr_rule(ParserState& st);

// A map literal "{" key ":" value, ... "}" as the call "__map__".
std::optional<Expr> map_literal_rule(ParserState& st);

// Builds a two-argument call.
Expr binary_call(std::string_view name, Expr left, Expr right);

}  // namespace quilfen::parser::expr_detail
