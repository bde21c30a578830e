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
// Every message shows operands as compact JSON text.
#pragma once

#include <expected>
#include <string>

#include "json/value.h"

namespace quilfen::expr {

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
