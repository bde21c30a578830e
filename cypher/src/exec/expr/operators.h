// Boolean, comparison and arithmetic operators on computed values.
//
// eval_binary (eval.h) evaluates the operands of an Expr::BinaryOp and
// applies these:
// - comparisons (= <> < > <= >=): compare.h; a left-nested chain a < b <= c
//   is (a < b) AND (b <= c) with every operand evaluated once;
// - AND, OR: three-valued, the right operand always evaluated; its error is
//   dropped only when the left operand alone decides (false AND ..., true
//   OR ...), its type error never; XOR: both operands, three-valued;
// - + - * / %: eval_arithmetic below; ^: pow_values.
// NOT, IS NULL and the choice of a CASE arm are here too, so that the
// evaluator and prepared expressions cannot answer apart.
// Every message shows operands as compact JSON text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/value.h"
#include "parser/ast.h"

namespace quilfen::expr {

// The operators once their operands are computed, shared by the evaluator
// and by prepared expressions (prepared.h) so that both answer alike.

// Whether an operand of AND, OR or XOR has a kind they accept (null or a
// boolean); the message naming the operator and the side when it has not.
bool logical_operand(const Value& v);
std::unexpected<std::string> logical_operand_error(bool is_and, const char* side, const Value& v);

// AND (is_and) or OR of a left operand of an accepted kind and the right
// operand's evaluation: the right's error is dropped when the left alone
// decides, its type error never.
std::expected<Value, std::string> and_or_values(bool is_and, const Value& l,
                                                std::expected<Value, std::string> r);

// XOR of two computed operands.
std::expected<Value, std::string> xor_values(const Value& l, const Value& r);

// Any other binary operator (a single comparison, + - * / % ^) on two
// computed operands: null when either is null.
std::expected<Value, std::string> binary_values(parser::BinOp op, const Value& l, const Value& r);

// binary_values of two signed 64-bit integers under a comparison or
// + - * / %, computed in place; nothing where the general rules must decide
// (an overflow or a division by zero, for their messages, and every other
// operator). Inline: loops over many operands call it per pair.
inline std::optional<Value> integer_values(parser::BinOp op, int64_t a, int64_t b) {
  using parser::BinOp;
  int64_t r = 0;
  switch (op) {
    case BinOp::Eq: return Value::boolean(a == b);
    case BinOp::Ne: return Value::boolean(a != b);
    case BinOp::Lt: return Value::boolean(a < b);
    case BinOp::Gt: return Value::boolean(a > b);
    case BinOp::Le: return Value::boolean(a <= b);
    case BinOp::Ge: return Value::boolean(a >= b);
    case BinOp::Add:
      if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
      return Value::integer(r);
    case BinOp::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
      return Value::integer(r);
    case BinOp::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      return Value::integer(r);
    case BinOp::Div:
      if (b == 0 || b == -1) return std::nullopt;
      return Value::integer(a / b);
    case BinOp::Mod:
      if (b == 0 || b == -1) return std::nullopt;
      return Value::integer(a % b);
    default: return std::nullopt;
  }
}

// A left-nested chain x0 op1 x1 op2 ... xn of comparisons over its computed
// operands (values.size() == ops.size() + 1): the AND of its comparisons.
std::expected<Value, std::string> comparison_chain(const std::vector<Value>& values,
                                                   const std::vector<parser::BinOp>& ops);

using parser::is_comparison;

// NOT of a computed operand: null stays null, a boolean is negated, anything
// else is a type error.
std::expected<Value, std::string> not_value(const Value& v);

// IS NULL (`is_null`) or IS NOT NULL of a computed operand.
inline Value null_test_value(const Value& v, bool is_null) {
  return Value::boolean(v.is_null() == is_null);
}

// Whether a CASE arm's computed WHEN value selects it: equal to the subject
// when the CASE has one (`subject` non-null), else the boolean true.
bool case_arm_matches(const Value* subject, const Value& when);

// STARTS WITH, ENDS WITH and CONTAINS of two computed operands: whether the
// string a starts with, ends with or contains the string b; null when either
// is not a string.
enum class Containment : uint8_t { Contains, StartsWith, EndsWith };
Value containment_value(Containment kind, const Value& a, const Value& b);

// Three-valued AND of two computed values (chains of comparisons).
std::expected<Value, std::string> and_values(const Value& x, const Value& y);

// '+', '-', '*', '/', '%' on two non-null values, in this order of rules:
// list and NaN-string concatenation with '+'; the NaN marker absorbs; the
// temporal operations; numbers (checked 64-bit integer arithmetic when both
// read as signed 64-bit integers, else doubles through float_to_value);
// number and string concatenation with '+'; otherwise
// "TypeError: cannot apply '<op>' to <a> and <b>".
// Integer failures: "ArithmeticError: integer overflow in a op b",
// "ArithmeticError: division by zero in a / 0" (and "% 0").
std::expected<Value, std::string> eval_arithmetic(const Value& a, const Value& b, char op);

// a ^ b for non-null values: both numbers as doubles, the result through
// float_to_value; null when either is not a number.
Value pow_values(const Value& a, const Value& b);

}  // namespace quilfen::expr
