/*
 * Evaluates the operators of the language on values already computed: logic, string containment,
 * comparison chains and arithmetic. binary_values is the entry for two operands; it settles nulls,
 * tries integers, then sends comparisons to eval_comparison and the rest to pow_values or
 * eval_arithmetic. eval_arithmetic tries its cases in a fixed order and ends in a type error. Null
 * means unknown in the logical functions, which follow three-valued logic, and failures travel as
 * the error side of std::expected.
 */
#include "exec/expr/operators.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/try.h"
#include "exec/expr/compare.h"
#include "exec/expr/literal.h"
#include "exec/expr/value_model.h"
#include "json/writer.h"
#include "temporal/temporal.h"

namespace quilfen::expr {

namespace {

bool is_bool_or_null(const Value& v) { return v.is_null() || v.is_bool(); }

std::string decimal(int64_t i) { return std::to_string(i); }

std::unexpected<std::string> overflow(int64_t a, char op, int64_t b) {
  return arithmetic_error("integer overflow in " + decimal(a) + " " + std::string(1, op) + " " +
                          decimal(b));
}

// The builtins detect overflow without performing a signed overflow, which would be undefined.
// Division truncates toward zero and the remainder takes the sign of the dividend: -7 / 2 is -3
// and -7 % 3 is -1.
std::expected<Value, std::string> integer_arithmetic(int64_t a, int64_t b, char op) {
  int64_t r = 0;
  switch (op) {
    case '+':
      if (__builtin_add_overflow(a, b, &r)) return overflow(a, op, b);
      return Value::integer(r);
    case '-':
      if (__builtin_sub_overflow(a, b, &r)) return overflow(a, op, b);
      return Value::integer(r);
    case '*':
      if (__builtin_mul_overflow(a, b, &r)) return overflow(a, op, b);
      return Value::integer(r);
    case '/':
      if (b == 0) return arithmetic_error("division by zero in " + decimal(a) + " / 0");
      // The quotient would be 2^63, one more than int64_t can hold.
      if (a == INT64_MIN && b == -1) return overflow(a, op, b);
      return Value::integer(a / b);
    case '%':
      if (b == 0) return arithmetic_error("division by zero in " + decimal(a) + " % 0");
      // Dividing by -1 leaves no remainder, and answering early avoids INT64_MIN % -1, which is
      // undefined in C++.
      if (b == -1) return Value::integer(0);
      return Value::integer(a % b);
    default: return Value::null();
  }
}

// Unlike the integer version this raises nothing: a zero divisor gives an infinity or NaN, which
// float_to_value receives like any other result.
Value double_arithmetic(double a, double b, char op) {
  switch (op) {
    case '+': return float_to_value(a + b);
    case '-': return float_to_value(a - b);
    case '*': return float_to_value(a * b);
    case '/': return float_to_value(a / b);
    case '%': return float_to_value(std::fmod(a, b));
    default: return Value::null();
  }
}

}  // namespace

std::expected<Value, std::string> not_value(const Value& v) {
  if (v.is_null()) return v;
  if (v.is_bool()) return Value::boolean(!v.as_bool());
  return type_error("NOT requires a boolean operand, got " + json::to_string(v));
}

// With a subject the arm matches only on Order::Equal. Without one, `when` is itself the
// condition, and a null or non-boolean is simply no match, not an error.
bool case_arm_matches(const Value* subject, const Value& when) {
  if (subject) return compare_values(*subject, when) == Order::Equal;
  return when.is_bool() && when.as_bool();
}

bool logical_operand(const Value& v) { return is_bool_or_null(v); }

std::unexpected<std::string> logical_operand_error(bool is_and, const char* side, const Value& v) {
  return type_error(std::string(is_and ? "AND" : "OR") + " requires boolean operands, " + side +
                    " operand is " + json::to_string(v));
}

// The right operand arrives as a result that may be an error, so that the left one can decide
// whether the error counts. The left operand must already be boolean or null, since it is not
// checked here; logical_operand is the matching test.
std::expected<Value, std::string> and_or_values(bool is_and, const Value& l,
                                                std::expected<Value, std::string> r) {
  // The value of the left operand that decides alone.
  const bool decisive = !is_and;
  // A decisive left operand hides an error on the right: false AND <error> is false. A right
  // operand that did evaluate must still be boolean or null, so false AND 1 raises.
  if (l.is_bool() && l.as_bool() == decisive) {
    if (r && !is_bool_or_null(*r)) return logical_operand_error(is_and, "right", *r);
    return Value::boolean(decisive);
  }
  if (!r) return r;
  if (!is_bool_or_null(*r)) return logical_operand_error(is_and, "right", *r);
  // Tested before null, because a decisive right operand outweighs an unknown left one: null AND
  // false is false, null OR true is true.
  if (r->is_bool() && r->as_bool() == decisive) return Value::boolean(decisive);
  if (l.is_null() || r->is_null()) return Value::null();
  // Both are booleans and neither decides, so the result is true for AND and false for OR.
  return Value::boolean(!decisive);
}

// Operands that are not both strings give null, never an error. An empty needle is found in every
// string.
Value containment_value(Containment kind, const Value& a, const Value& b) {
  if (!a.is_string() || !b.is_string()) return Value::null();
  const std::string_view hay = a.as_string();
  const std::string_view needle = b.as_string();
  switch (kind) {
    case Containment::Contains: return Value::boolean(hay.find(needle) != hay.npos);
    case Containment::StartsWith: return Value::boolean(hay.starts_with(needle));
    case Containment::EndsWith: return Value::boolean(hay.ends_with(needle));
  }
  return Value::null();
}

std::expected<Value, std::string> xor_values(const Value& l, const Value& r) {
  const std::string prefix = "XOR requires boolean operands, got ";
  if (is_bool_or_null(l) && is_bool_or_null(r)) {
    if (l.is_null() || r.is_null()) return Value::null();
    return Value::boolean(l.as_bool() != r.as_bool());
  }
  // At least one operand is wrong by now. If one is null, the other must be the culprit, and the
  // message names it alone.
  if (l.is_null()) return type_error(prefix + json::to_string(r));
  if (r.is_null()) return type_error(prefix + json::to_string(l));
  return type_error(prefix + json::to_string(l) + " XOR " + json::to_string(r));
}

std::expected<Value, std::string> binary_values(parser::BinOp op, const Value& l, const Value& r) {
  // Comes before any type check, so null + [1] is null here, although eval_arithmetic would reject
  // that pair.
  if (l.is_null() || r.is_null()) return Value::null();
  if (l.is_integer() && r.is_integer()) {
    const std::optional<int64_t> a = l.as_i64(), b = r.as_i64();
    if (a && b) {
      // When integer_values gives nothing, the general path below decides the result or the error.
      if (std::optional<Value> v = integer_values(op, *a, *b)) return std::move(*v);
    }
  }
  if (is_comparison(op)) return eval_comparison(l, r, op);
  switch (op) {
    case parser::BinOp::Pow: return pow_values(l, r);
    case parser::BinOp::Add: return eval_arithmetic(l, r, '+');
    case parser::BinOp::Sub: return eval_arithmetic(l, r, '-');
    case parser::BinOp::Mul: return eval_arithmetic(l, r, '*');
    case parser::BinOp::Div: return eval_arithmetic(l, r, '/');
    case parser::BinOp::Mod: return eval_arithmetic(l, r, '%');
    default: return eval_arithmetic(l, r, 0);
  }
}

// Evaluates a < b < c as (a < b) AND (b < c). It needs at least one operator and exactly one more
// value than operators. A false link does not end the loop, so an error in a later comparison is
// still returned.
std::expected<Value, std::string> comparison_chain(const std::vector<Value>& values,
                                                   const std::vector<parser::BinOp>& ops) {
  QF_ASSIGN_OR_RETURN(Value result, eval_comparison(values[0], values[1], ops[0]));
  for (size_t k = 1; k < ops.size(); ++k) {
    QF_ASSIGN_OR_RETURN(Value next, eval_comparison(values[k], values[k + 1], ops[k]));
    QF_ASSIGN_OR_RETURN(result, and_values(result, next));
  }
  return result;
}

// Both types are checked before either value decides, so false AND 1 raises here too. False is
// then tested before null: null AND false is false.
std::expected<Value, std::string> and_values(const Value& x, const Value& y) {
  if (!is_bool_or_null(x)) {
    return type_error("AND requires boolean operands, left operand is " + json::to_string(x));
  }
  if (!is_bool_or_null(y)) {
    return type_error("AND requires boolean operands, right operand is " + json::to_string(y));
  }
  if ((x.is_bool() && !x.as_bool()) || (y.is_bool() && !y.as_bool())) {
    return Value::boolean(false);
  }
  if (x.is_null() || y.is_null()) return Value::null();
  return Value::boolean(true);
}

std::expected<Value, std::string> eval_arithmetic(const Value& a, const Value& b, char op) {
  // 1. Concatenation and the NaN marker next to a string, '+' only.
  if (op == '+') {
    // Has to precede step 2, which would otherwise turn the whole result into NaN.
    if (a.is_string() && is_nan_marker(b)) return Value::string(a.as_string() + "NaN");
    if (is_nan_marker(a) && b.is_string()) return Value::string("NaN" + b.as_string());
    // Two lists are joined before the single-element cases are tried; otherwise [1] + [2] would
    // become [1, [2]].
    if (a.is_list() && b.is_list()) {
      ValueList out;
      out.reserve(a.as_list().size() + b.as_list().size());
      out.insert(out.end(), a.as_list().begin(), a.as_list().end());
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return Value::list(std::move(out));
    }
    // The other value becomes one new last element: [1, 2] + 3 is [1, 2, 3]. A NaN marker is taken
    // in as well, since step 2 comes later. Null is left out and ends in the type error below.
    if (a.is_list() && !b.is_null()) {
      ValueList out;
      out.reserve(a.as_list().size() + 1);
      out.insert(out.end(), a.as_list().begin(), a.as_list().end());
      out.push_back(b);
      return Value::list(std::move(out));
    }
    // The mirror case puts the value in front: 0 + [1, 2] is [0, 1, 2].
    if (b.is_list() && !a.is_null()) {
      ValueList out;
      out.reserve(b.as_list().size() + 1);
      out.push_back(a);
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return Value::list(std::move(out));
    }
  }
  // 2. NaN absorbs every operator.
  if (is_nan_marker(a) || is_nan_marker(b)) return nan_value();
  // 3-4. Temporal operands: durations scaled, temporal values shifted.
  if (a.is_map() || b.is_map()) {
    // When this gives nothing, the pair matches no later step, as those take only numbers and
    // strings, and reaches the type error.
    if (auto t = temporal::temporal_arithmetic(a, b, op)) return std::move(*t);
  }
  // 5. Numbers.
  if (a.is_number() && b.is_number()) {
    auto ia = a.as_i64();
    auto ib = b.as_i64();
    // Integer arithmetic needs both sides to fit int64_t; otherwise both are computed as doubles.
    // So 7 / 2 is 3 but 7 / 2.0 is 3.5, and an integer above INT64_MAX may lose its low digits.
    if (ia && ib) return integer_arithmetic(*ia, *ib, op);
    return double_arithmetic(a.number_as_double(), b.number_as_double(), op);
  }
  // 6. Numbers and strings, '+' only.
  if (op == '+') {
    // The number is joined in its JSON spelling: 1 + "a" is "1a".
    if (a.is_number() && b.is_string()) return Value::string(json::to_string(a) + b.as_string());
    if (a.is_string() && b.is_number()) return Value::string(a.as_string() + json::to_string(b));
    if (a.is_string() && b.is_string()) return Value::string(a.as_string() + b.as_string());
  }
  return type_error("cannot apply '" + std::string(1, op) + "' to " + json::to_string(a) + " and " +
                    json::to_string(b));
}

// Computes in doubles even for two integers, so large powers are rounded rather than reported as
// overflow. Operands that are not numbers give null, where the other arithmetic operators raise.
Value pow_values(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return Value::null();
  return float_to_value(std::pow(a.number_as_double(), b.number_as_double()));
}

}  // namespace quilfen::expr
