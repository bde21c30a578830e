// Prepared expressions against the evaluator: random expressions over two
// variables' properties and over variables read whole (integers at the
// 64-bit edges, floats, strings, booleans, lists, nulls, missing keys,
// variables bound to a number, a list or a map, and an unbound one) must
// give the evaluator's value or error text exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exec/expr/prepared.h"
#include "exec/expr/var_map.h"
#include "expr/eval_test_util.h"

namespace quilfen::expr {
namespace {

using testing::J;
using testing::parse_expr;
using testing::show;

// The prepared form's answer over the bindings, each variable or property
// read computed by the evaluator as a caller computes its inputs; "unprepared" when
// prepare refuses the expression.
std::string prepared_text(const EvalContext& ctx, const VarMap& vars, const parser::Expr& e) {
  // Reads are kept per side in the order prepare asks for them, and a read's index is its slot.
  // Asked for a.x, b.x, a.y in turn, place_of answers {0, 0}, {1, 0}, {0, 1}. Variables other than
  // b all go to side 0.
  std::vector<parser::Expr> reads[2];
  auto place_of = [&](const parser::Expr::Prop& p) -> std::optional<InputPlace> {
    const uint8_t side = p.variable == "b" ? 1 : 0;
    reads[side].push_back(parser::Expr::Prop{p.variable, p.key});
    return InputPlace{side, static_cast<uint32_t>(reads[side].size() - 1)};
  };
  std::optional<PreparedExpr> prepared = PreparedExpr::prepare(ctx, e, place_of);
  if (!prepared) return "unprepared";
  // Filled only after prepare returns, since prepare's calls to place_of build the lists, and in
  // the same order so that slots match. An input is a whole EvalResult, so a read that fails
  // reaches the prepared form as an error instead of ending the helper.
  std::vector<EvalResult> inputs[2];
  for (int side : {0, 1}) {
    for (const parser::Expr& r : reads[side]) inputs[side].push_back(eval(ctx, vars, r));
  }
  return show(prepared->eval(ctx, PreparedInputs{{inputs[0], inputs[1]}}));
}

// Writes random expression text from a seeded engine. Nearly every compound form is parenthesized,
// so the tree nests as generated whatever the operator precedence.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string expr(int depth) {
    // Depth 0 forces a leaf, which ends the recursion; above that, three draws in ten stop early,
    // so sizes vary.
    if (depth == 0 || pick(10) < 3) return leaf();
    auto sub = [&] { return expr(depth - 1); };
    // Draws 0 to 14: arithmetic owns two of the fifteen, and 14 falls to the default, unary minus.
    // A new case needs a larger bound here, and each pick below must equal the length of its
    // array.
    switch (pick(15)) {
      case 0: {
        static const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
        return "(" + sub() + " " + ops[pick(6)] + " " + sub() + ")";
      }
      case 1: {
        static const char* ops[] = {"AND", "OR", "XOR"};
        return "(" + sub() + " " + ops[pick(3)] + " " + sub() + ")";
      }
      case 2:
      case 3: {
        static const char* ops[] = {"+", "-", "*", "/", "%", "^"};
        return "(" + sub() + " " + ops[pick(6)] + " " + sub() + ")";
      }
      case 4: return "(" + sub() + " < " + sub() + " <= " + sub() + ")";
      case 5: return "(NOT " + sub() + ")";
      case 6: return "(" + sub() + (pick(2) ? " IS NULL)" : " IS NOT NULL)");
      case 7: return "CASE WHEN " + sub() + " THEN " + sub() + " ELSE " + sub() + " END";
      // With no ELSE, this form also reaches the outcome where no branch matches.
      case 8: return "CASE " + sub() + " WHEN " + sub() + " THEN " + sub() + " END";
      case 9: {
        // "abs" and "ABS" both appear, so function names are tried in either letter case.
        static const char* fns[] = {"abs",  "sign", "toInteger", "toFloat", "toString",
                                    "sqrt", "size", "ABS",       "floor"};
        return std::string(fns[pick(9)]) + "(" + sub() + ")";
      }
      case 10: return "coalesce(" + sub() + ", " + sub() + ")";
      case 11: return "[1, 2, 3][" + sub() + "]";
      case 12: return "(" + sub() + " IN [" + sub() + ", 1, null])";
      case 13: {
        static const char* ops[] = {"STARTS WITH", "ENDS WITH", "CONTAINS"};
        return "(" + sub() + " " + ops[pick(3)] + " " + sub() + ")";
      }
      default: return "(-" + sub() + ")";
    }
  }

 private:
  std::string leaf() {
    // Repeated names are weights: a and b are each drawn twice as often as c or n. The tests leave
    // c unbound and give no map a key z, so failing and missing reads occur too.
    static const char* vars[] = {"a", "a", "b", "b", "c", "n"};
    static const char* keys[] = {"x", "y", "z"};
    static const char* literals[] = {"0", "1", "-1", "10", "2.5", "0.0", "'s'", "null", "true"};
    static const char* whole[] = {"n", "m", "c", "a"};
    // A third of leaves are literals, then a third of the rest (2/9 overall) are whole variables,
    // leaving 4/9 as property reads.
    if (pick(3) == 0) return literals[pick(9)];
    if (pick(3) == 0) return whole[pick(4)];
    return std::string(vars[pick(6)]) + "." + keys[pick(3)];
  }

  // The distribution includes both ends, hence n - 1; n must be at least 1, or the subtraction
  // wraps.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::mt19937 rng_;
};

TEST(PreparedExpr, AnswersAsTheEvaluatorOnRandomExpressions) {
  // JSON texts around the 64-bit edges: 9223372036854775806 + 1 still fits, while
  // 9223372036854775807 + 1 does not.
  const char* values[] = {"0",
                          "1",
                          "-1",
                          "7",
                          "9223372036854775807",
                          "-9223372036854775808",
                          "9223372036854775806",
                          "2.5",
                          "-0.5",
                          "0.0",
                          "\"s\"",
                          "\"\"",
                          "true",
                          "null",
                          "[1, 2]"};
  std::mt19937 rng(87);
  // The upper bound 14 is the last index of values and must move with the array.
  auto value = [&] { return values[std::uniform_int_distribution<size_t>(0, 14)(rng)]; };
  EvalContext ctx;
  Generator gen(5);
  size_t compared = 0;
  for (int round = 0; round < 200; ++round) {
    // a and b map x, y (z missing); n and m are values, c unbound.
    VarMap vars;
    for (const char* name : {"a", "b"}) {
      vars.bind(name, RowSlot(J(std::string("{\"x\": ") + value() + ", \"y\": " + value() + "}")));
    }
    vars.bind("n", RowSlot(J(value())));
    vars.bind("m", RowSlot(J(value())));
    for (int k = 0; k < 25; ++k) {
      const std::string text = gen.expr(4);
      const parser::Expr e = parse_expr(text);
      // show never gives the bare text "unprepared", so this also fails if prepare refuses any
      // form the generator writes.
      ASSERT_EQ(prepared_text(ctx, vars, e), show(eval(ctx, vars, e))) << text;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 5000u);
}

// Each row's answer from one evaluation of many rows at once, against the
// evaluator over that row alone: operators computed a block at a time must
// keep every row's own value and error text, across the blocks' seams.
TEST(PreparedExpr, RowsAtOnceAnswerAsEachRowAlone) {
  const char* values[] = {
      "0",    "3",     "-1",  "9223372036854775807", "-9223372036854775808", "2.5", "0.0", "\"s\"",
      "true", "false", "null"};
  std::mt19937 rng(31);
  auto value = [&] { return values[std::uniform_int_distribution<size_t>(0, 10)(rng)]; };
  // Builds n independent rows, each binding a, b, n and m afresh, so neighbouring rows often
  // differ in kind and some fail where others succeed.
  auto rows_of = [&](size_t n) {
    std::vector<VarMap> rows(n);
    for (VarMap& vars : rows) {
      for (const char* name : {"a", "b"}) {
        vars.bind(name,
                  RowSlot(J(std::string("{\"x\": ") + value() + ", \"y\": " + value() + "}")));
      }
      vars.bind("n", RowSlot(J(value())));
      vars.bind("m", RowSlot(J(value())));
    }
    return rows;
  };
  // The long set is there to cross block seams; the short one keeps the many remaining expressions
  // cheap.
  const std::vector<VarMap> many = rows_of(2100), few = rows_of(40);
  EvalContext ctx;
  Generator gen(11);
  size_t compared = 0;
  for (int k = 0; k < 1200; ++k) {
    const std::vector<VarMap>& rows = k < 30 ? many : few;
    const std::string text = gen.expr(4);
    const parser::Expr e = parse_expr(text);
    std::vector<parser::Expr> reads;
    // Every read goes to side 0 here, so one flat array can hold the inputs of all rows.
    auto place_of = [&](const parser::Expr::Prop& p) -> std::optional<InputPlace> {
      reads.push_back(parser::Expr::Prop{p.variable, p.key});
      return InputPlace{0, static_cast<uint32_t>(reads.size() - 1)};
    };
    std::optional<PreparedExpr> prepared = PreparedExpr::prepare(ctx, e, place_of);
    if (!prepared) continue;
    // Laid out row by row: read i of row r sits at r * m + i, so with m = 3, read 1 of row 2 is at
    // index 7. An expression without reads leaves this empty, while out still has one slot per
    // row.
    std::vector<EvalResult> inputs;
    for (const VarMap& vars : rows) {
      for (const parser::Expr& r : reads) inputs.push_back(eval(ctx, vars, r));
    }
    std::vector<EvalResult> out(rows.size());
    const size_t m = reads.size();
    // The returned status covers the call as a whole; a single row's error is stored in its slot
    // of out and compared below.
    ASSERT_TRUE(prepared->eval_rows(ctx, inputs, m, {}, out).has_value());
    for (size_t r = 0; r < rows.size(); ++r) {
      ASSERT_EQ(show(out[r]), show(eval(ctx, rows[r], e))) << text << " at row " << r;
      ++compared;
    }
  }
  // If nothing were refused, the count would be 30 * 2100 + 1170 * 40 = 109800. The floor exceeds
  // the 63000 of the long set alone, so skipped expressions cannot hollow out the test.
  EXPECT_GT(compared, 80000u);
}

TEST(PreparedExpr, FixedPartsAndRefusedForms) {
  ValueMap params = J(R"({"two": 2})").as_map();
  EvalContext ctx;
  // ctx holds only a pointer, so params must outlive every evaluation below.
  ctx.params = &params;
  VarMap vars;
  vars.bind("a", RowSlot(J(R"({"x": 9223372036854775807, "s": "t"})")));
  vars.bind("b", RowSlot(J(R"({"x": 0})")));
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Expected texts are written out, so a change made alike to both evaluators still shows. Adding
  // 2 to the largest integer overflows, but adding 1.0 computes in floating point. A false left
  // side of AND hides the type error on its right, whereas a true left side of OR still has its
  // right operand's type checked.
  for (const Case& c : std::vector<Case>{
           {"a.x + $two", "error: ArithmeticError: integer overflow in 9223372036854775807 + 2"},
           {"a.x / b.x", "error: ArithmeticError: division by zero in 9223372036854775807 / 0"},
           {"a.x % b.x", "error: ArithmeticError: division by zero in 9223372036854775807 % 0"},
           {"a.x + 1.0 > 0", "true"},
           {"a.s - b.x", "error: TypeError: cannot apply '-' to \"t\" and 0"},
           {"a.x + $missing", "error: missing parameter: missing"},
           {"abs(a.x, b.x)", "error: abs() requires exactly 1 argument"},
           {"false AND a.s - 1 > 0", "false"},
           {"true OR a.s",
            "error: TypeError: OR requires boolean operands, right operand is \"t\""},
           {"c + a.x", "error: unbound variable: c"},
           {"[v IN [1] | v + a.x]", "unprepared"},
           {"a:P", "unprepared"},
       }) {
    const parser::Expr e = parse_expr(c.expr);
    EXPECT_EQ(prepared_text(ctx, vars, e), c.expected) << c.expr;
    // For refused forms the expectation describes prepare alone, so the evaluator is not asked.
    if (std::string_view(c.expected) != "unprepared") {
      EXPECT_EQ(show(eval(ctx, vars, e)), c.expected) << c.expr;
    }
  }
}

}  // namespace
}  // namespace quilfen::expr
