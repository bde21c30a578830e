// Expression grammar: text -> canonical tree, text -> rendered error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parser/expr_grammar.h"
#include "parser/expr_print.h"
#include "parser/lexer.h"

namespace quilfen::parser {
namespace {

// The canonical tree of the whole text as one expression, or "error: " and
// the rendered syntax error.
std::string parse(std::string_view text) {
  auto tokens = lex(text);
  if (!tokens) return "lex error";
  auto r = expr_parse_tokens(text, *tokens);
  if (r.expr) return canonical_string(*r.expr);
  return "error: " + render_syntax_error(*r.error);
}

struct Case {
  const char* text;
  const char* tree;
};

void run_table(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.tree) << "input: " << c.text;
}

TEST(ExprGrammar, Smoke) {
  run_table({
      {"1 + 2 * 3", "(+ 1 (* 2 3))"},
      {"a b", "error: found 'Ident(\"b\")' at 2..3 expected something else, or end of input"},
  });
}

}  // namespace
}  // namespace quilfen::parser
