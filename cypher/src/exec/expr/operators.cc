#include "exec/expr/operators.h"

#include <cmath>
#include <cstdint>
#include <optional>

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
      if (a == INT64_MIN && b == -1) return overflow(a, op, b);
      return Value::integer(a / b);
    case '%':
      if (b == 0) return arithmetic_error("division by zero in " + decimal(a) + " % 0");
      if (b == -1) return Value::integer(0);
      return Value::integer(a % b);
    default: return Value::null();
  }
}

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
    if (a.is_string() && is_nan_marker(b)) return Value::string(a.as_string() + "NaN");
    if (is_nan_marker(a) && b.is_string()) return Value::string("NaN" + b.as_string());
    if (a.is_list() && b.is_list()) {
      ValueList out;
      out.reserve(a.as_list().size() + b.as_list().size());
      out.insert(out.end(), a.as_list().begin(), a.as_list().end());
      out.insert(out.end(), b.as_list().begin(), b.as_list().end());
      return Value::list(std::move(out));
    }
    if (a.is_list() && !b.is_null()) {
      ValueList out;
      out.reserve(a.as_list().size() + 1);
      out.insert(out.end(), a.as_list().begin(), a.as_list().end());
      out.push_back(b);
      return Value::list(std::move(out));
    }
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
    if (auto t = temporal::temporal_arithmetic(a, b, op)) return std::move(*t);
  }
  // 5. Numbers.
  if (a.is_number() && b.is_number()) {
    auto ia = a.as_i64();
    auto ib = b.as_i64();
    if (ia && ib) return integer_arithmetic(*ia, *ib, op);
    return double_arithmetic(a.number_as_double(), b.number_as_double(), op);
  }
  // 6. Numbers and strings, '+' only.
  if (op == '+') {
    if (a.is_number() && b.is_string()) return Value::string(json::to_string(a) + b.as_string());
    if (a.is_string() && b.is_number()) return Value::string(a.as_string() + json::to_string(b));
    if (a.is_string() && b.is_string()) return Value::string(a.as_string() + b.as_string());
  }
  return type_error("cannot apply '" + std::string(1, op) + "' to " + json::to_string(a) + " and " +
                    json::to_string(b));
}

Value pow_values(const Value& a, const Value& b) {
  if (!a.is_number() || !b.is_number()) return Value::null();
  return float_to_value(std::pow(a.number_as_double(), b.number_as_double()));
}

}  // namespace quilfen::expr
