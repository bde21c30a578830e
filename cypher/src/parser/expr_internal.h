// Pieces of the expression grammar shared between its source files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "parser/ast.h"
#include "parser/grammar.h"
#include "parser/token.h"

namespace quilfen::parser::expr_detail {

// A nested expression: the whole expression rule at the lowest power, entered
// through the stack guard. Restores the position when it fails.
std::optional<Expr> nested_expression(ParserState& st);

// The three bracket forms, tried in order from just after "[" (pattern
// comprehension, list comprehension, list literal); each reads its "]".
std::optional<Expr> bracket_expr_rule(ParserState& st);

// A map literal "{" key ":" value, ... "}" as the call "__map__".
std::optional<Expr> map_literal_rule(ParserState& st);

// Whether the primary rule memoizes its outcome per position (on by
// default, per thread). Turning it off changes nothing but the running time;
// tests compare both ways.
void set_primary_memo(bool enabled);

// Builds a two-argument call.
Expr binary_call(std::string_view name, Expr left, Expr right);

// Token tests with the same outcome and the same recorded errors as the
// primitives of grammar.h (token, keyword, ident, any_token). They skip
// building an error that the slot would drop anyway (one before the slot's
// position, or an item the slot already lists at this position): a primary
// expression alone runs some forty failing tests, and building each error
// would dominate the parse.
void note_expected(ParserState& st, Expected::Kind kind);

inline bool accept(ParserState& st, TokenKind kind) {
  const SpannedToken* t = st.peek();
  if (t && t->token.kind() == kind) {
    st.advance();
    return true;
  }
  note_expected(st, t ? Expected::Kind::SomethingElse : Expected::Kind::Any);
  return false;
}

inline bool accept_keyword(ParserState& st, std::string_view kw) {
  const SpannedToken* t = st.peek();
  if (t && keyword_matches(kw, t->token)) {
    st.advance();
    return true;
  }
  note_expected(st, t ? Expected::Kind::SomethingElse : Expected::Kind::Any);
  return false;
}

inline std::optional<std::string> accept_ident(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (t && t->token.kind() == TokenKind::Ident) {
    st.advance();
    return t->token.text();
  }
  note_expected(st, t ? Expected::Kind::SomethingElse : Expected::Kind::Any);
  return std::nullopt;
}

inline const Token* accept_any(ParserState& st) {
  const SpannedToken* t = st.peek();
  if (t) {
    st.advance();
    return &t->token;
  }
  note_expected(st, Expected::Kind::Any);
  return nullptr;
}

}  // namespace quilfen::parser::expr_detail
