// SKIP and LIMIT given as parameters and constant expressions.
#include <gtest/gtest.h>

#include "exec/expr/skip_limit.h"
#include "json/reader.h"
#include "parser/expr_text_util.h"
#include "parser/semantic_equality.h"

namespace quilfen::exec {
namespace {

// Checks that a SKIP or LIMIT count given as a parameter or constant expression is folded in place
// into an integer literal, or refused with an exact error text. Each table row goes through one
// helper that parses the expression and the JSON parameters, calls the resolver and turns the
// outcome into one string, so counts and errors are compared alike. The replaced flag has to be
// true when a literal was written and false otherwise. The tests after the table cover expressions
// that need no folding and errors raised by the evaluation itself.
struct Case {
  const char* clause;
  const char* expr;
  const char* params;  // JSON object
  const char* want;    // the resolved count, or the error text
};

std::string resolve(const Case& c) {
  std::optional<parser::Expr> e = expr_testing::expr_of(c.expr);
  auto params = json::parse(c.params);
  EXPECT_TRUE(params.has_value()) << c.params;
  bool replaced = false;
  // The context holds a pointer into params, so params has to stay alive through this call.
  auto r = resolve_skip_limit(expr::EvalContext{nullptr, &params->as_map()}, e, c.clause, replaced);
  if (!r) {
    EXPECT_FALSE(replaced);
    return r.error();
  }
  EXPECT_TRUE(replaced);
  return std::to_string(e->get<parser::Expr::Literal>().value.get<parser::Literal::Int>().value);
}

TEST(ResolveSkipLimit, Table) {
  // A float passes when it is whole: 10.0 and 6 / 2.0 give 10 and 3, while 10.5 and 7 / 2.0 fail.
  // Counts beyond a signed 64-bit integer stop at 9223372036854775807, as 18446744073709551615 and
  // 1e30 * 1 do. The texts for negative counts depend on the source: a parameter of -2.0 is
  // refused without its value, a computed -4.0 with (got -4).
  const Case cases[] = {
      {"LIMIT", "$n", R"({"n": 10})", "10"},
      {"LIMIT", "$n", R"({"n": 10.0})", "10"},
      {"LIMIT", "$n", R"({"n": 10.5})",
       "SyntaxError: LIMIT requires an integer but got a float ($n)"},
      {"SKIP", "$s", R"({"s": -2})", "SyntaxError: SKIP value must not be negative (got -2)"},
      {"SKIP", "$s", R"({"s": -2.0})", "SyntaxError: SKIP value must not be negative"},
      {"SKIP", "$s", R"({"s": -0.0})", "0"},
      {"LIMIT", "$n", R"({"m": 1})", "ParameterMissing: parameter $n is not set"},
      {"LIMIT", "$n", R"({})", "ParameterMissing: parameter $n is not set"},
      {"LIMIT", "$n", R"({"n": "10"})", "SyntaxError: LIMIT requires an integer, got \"10\""},
      {"SKIP", "$n", R"({"n": [1, "a"]})", "SyntaxError: SKIP requires an integer, got [1,\"a\"]"},
      {"SKIP", "$n", R"({"n": null})", "SyntaxError: SKIP requires an integer, got null"},
      {"LIMIT", "$n", R"({"n": 18446744073709551615})", "9223372036854775807"},
      {"SKIP", "1 + 1", R"({})", "2"},
      {"LIMIT", "3 - 5", R"({})", "SyntaxError: LIMIT value must not be negative (got -2)"},
      {"LIMIT", "7 / 2.0", R"({})", "SyntaxError: LIMIT value must be an integer, not a float"},
      {"LIMIT", "6 / 2.0", R"({})", "3"},
      {"LIMIT", "$a + 1", R"({"a": 4})", "5"},
      {"LIMIT", "$a * 1.0", R"({"a": -4})",
       "SyntaxError: LIMIT value must not be negative (got -4)"},
      {"SKIP", "1e30 * 1", R"({})", "9223372036854775807"},
      {"SKIP", "-1e30 * 1", R"({})",
       "SyntaxError: SKIP value must not be negative (got -9223372036854775808)"},
      {"SKIP", "'x' + ''", R"({})", "SyntaxError: SKIP requires an integer, got \"x\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve(c), c.want) << c.clause << " " << c.expr << " " << c.params;
}

// Literals pass through even where they make no sense as a count, such as -1 or 'x', so success
// here does not mean that the clause is valid.
TEST(ResolveSkipLimit, LiteralsAndAbsenceAreLeftAlone) {
  ValueMap none;
  for (const char* text : {"5", "-1", "1.5", "'x'"}) {
    std::optional<parser::Expr> e = expr_testing::expr_of(text);
    parser::Expr before = *e;
    bool replaced = false;
    EXPECT_TRUE(
        resolve_skip_limit(expr::EvalContext{nullptr, &none}, e, "LIMIT", replaced).has_value())
        << text;
    EXPECT_FALSE(replaced) << text;
    EXPECT_TRUE(parser::expr_eq(*e, before)) << text;
  }
  std::optional<parser::Expr> absent;
  bool replaced = false;
  EXPECT_TRUE(
      resolve_skip_limit(expr::EvalContext{nullptr, &none}, absent, "SKIP", replaced).has_value());
  EXPECT_FALSE(absent || replaced);
}

// A bare $n that is not set gives the ParameterMissing text of the table above; inside $a + 1 the
// message is the evaluator's, and e must still be the whole BinaryOp.
TEST(ResolveSkipLimit, EvaluationErrorsPassUnchanged) {
  std::optional<parser::Expr> e = expr_testing::expr_of("$a + 1");
  bool replaced = false;
  const ValueMap none;
  auto r = resolve_skip_limit(expr::EvalContext{nullptr, &none}, e, "LIMIT", replaced);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "missing parameter: a");
  EXPECT_TRUE(e->is<parser::Expr::BinaryOp>());
}

}  // namespace
}  // namespace quilfen::exec
