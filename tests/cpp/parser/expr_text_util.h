// An expression from query text, for tests over syntax trees.
#pragma once

#include <string_view>

#include <gtest/gtest.h>

#include "parser/expr_grammar.h"
#include "parser/lexer.h"

namespace quilfen::expr_testing {

inline parser::Expr expr_of(std::string_view text) {
  auto tokens = parser::lex(text);
  EXPECT_TRUE(tokens.has_value()) << "lex failed: " << text;
  if (!tokens) return {};
  auto r = parser::expr_parse_tokens(text, *tokens);
  EXPECT_TRUE(r.expr.has_value()) << "parse failed: " << text;
  return r.expr ? std::move(*r.expr) : parser::Expr{};
}

}  // namespace quilfen::expr_testing
