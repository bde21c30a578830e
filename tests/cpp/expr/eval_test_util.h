// Shared helpers of the evaluator tests: expression text to tree, and
// evaluation over either binding source rendered as JSON text or the error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "exec/expr/eval.h"
#include "json/reader.h"
#include "json/writer.h"
#include "parser/expr_grammar.h"
#include "parser/lexer.h"

namespace quilfen::expr::testing {

inline parser::Expr parse_expr(std::string_view text) {
  auto tokens = parser::lex(text);
  EXPECT_TRUE(tokens.has_value()) << "lex failed: " << text;
  if (!tokens) return parser::Expr();
  auto r = parser::expr_parse_tokens(text, *tokens);
  EXPECT_TRUE(r.expr.has_value()) << "parse failed: " << text;
  return r.expr ? std::move(*r.expr) : parser::Expr();
}

inline Value J(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << "bad JSON in test: " << text;
  return v ? *v : Value();
}

// The value's compact JSON text, or "error: " and the message.
inline std::string show(const EvalResult& r) {
  return r ? json::to_string(*r) : "error: " + r.error();
}

template <class B>
std::string eval_text(const EvalContext& ctx, const B& bindings, std::string_view text) {
  return show(eval(ctx, bindings, parse_expr(text)));
}

}  // namespace quilfen::expr::testing
