/*
 * Pins how a literal of the parse tree becomes a runtime value, and how an operator of the tree
 * compares two runtime values. Most results are checked as the text J renders, so a float's ".0"
 * and a list's nesting show in the expectation. An operator that is no comparison must come back
 * as an error carrying its name.
 */
#include "exec/expr/literal.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "expr/value_test_util.h"

namespace quilfen::expr {
namespace {

using parser::Literal;
using testing::J;

TEST(LiteralTest, ConvertsEveryKind) {
  Value zero = literal_to_value(Literal(Literal::Int{0}));
  EXPECT_TRUE(zero.is_uint());
  Value minus_one = literal_to_value(Literal(Literal::Int{-1}));
  EXPECT_TRUE(minus_one.is_negative_int());
  // INT64_MIN has no positive counterpart in 64 bits, so a conversion that negated it on the way
  // would overflow.
  EXPECT_EQ(J(literal_to_value(Literal(Literal::Int{INT64_MIN}))), "-9223372036854775808");
  EXPECT_EQ(J(literal_to_value(Literal(Literal::Float{1.0}))), "1.0");
  // JSON has no number for infinity or NaN, so each renders as a tagged object.
  EXPECT_EQ(J(literal_to_value(Literal(Literal::Float{std::numeric_limits<double>::infinity()}))),
            R"({"__type__":"__Infinity__"})");
  EXPECT_EQ(J(literal_to_value(Literal(Literal::Float{std::nan("")}))),
            R"({"__type__":"__NaN__"})");
  EXPECT_EQ(J(literal_to_value(Literal(Literal::Str{"a\"b"}))), R"("a\"b")");
  EXPECT_EQ(J(literal_to_value(Literal(Literal::Bool{true}))), "true");
  EXPECT_EQ(J(literal_to_value(Literal())), "null");
  Literal::List inner{{Literal(Literal::Int{2}), Literal(Literal::Null{})}};
  Literal::List outer{{Literal(Literal::Str{"x"}), Literal(std::move(inner))}};
  EXPECT_EQ(J(literal_to_value(Literal(std::move(outer)))), R"(["x",[2,null]])");
}

TEST(LiteralTest, ComparisonOperatorsOfTheTree) {
  auto lt = eval_comparison(Value::integer(1), Value::real(1.5), parser::BinOp::Lt);
  ASSERT_TRUE(lt);
  EXPECT_EQ(J(*lt), "true");
  // Comparing with null succeeds and gives null: ne holds a value, not an error.
  auto ne = eval_comparison(Value::integer(1), Value::null(), parser::BinOp::Ne);
  ASSERT_TRUE(ne);
  EXPECT_EQ(J(*ne), "null");
  using enum parser::BinOp;
  const std::pair<parser::BinOp, const char*> others[] = {{And, "And"}, {Or, "Or"},   {Xor, "Xor"},
                                                          {Add, "Add"}, {Sub, "Sub"}, {Mul, "Mul"},
                                                          {Div, "Div"}, {Mod, "Mod"}, {Pow, "Pow"}};
  for (const auto& [op, name] : others) {
    // Both operands are plain integers, so only the operator can cause the error.
    auto r = eval_comparison(Value::integer(1), Value::integer(2), op);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), std::string("not a comparison operator: ") + name);
  }
}

}  // namespace
}  // namespace quilfen::expr
