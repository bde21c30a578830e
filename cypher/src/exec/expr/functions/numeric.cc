// Numeric functions: constants, rand(), rounding, roots, logarithms,
// trigonometry and angle conversion.
//
// A number is read as a double (integers rounded to the nearest double)
// before any floating-point computation, and double results leave through
// float_to_value unless a function checks finiteness itself.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "exec/expr/functions/internal.h"
#include "exec/expr/value_model.h"
#include "temporal/temporal.h"

namespace quilfen::expr {

namespace fn {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kE = 2.718281828459045;

// The name a numeric-argument message uses: ceiling() reports as ceil().
std::string_view message_name(std::string_view called) {
  return called == "ceiling" ? std::string_view("ceil") : called;
}

// The first-group argument rule: the number, or the value to return at once
// (null for null, the NaN marker for the NaN marker), or the error.
struct Numeric {
  std::optional<Value> early;
  Value number;
};

std::expected<Numeric, std::string> numeric_argument(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null()) return Numeric{Value::null(), {}};
  if (x.is_number()) return Numeric{std::nullopt, std::move(x)};
  if (is_nan_marker(x)) return Numeric{nan_value(), {}};
  return std::unexpected(std::string(message_name(c.name)) + "() requires a numeric argument");
}

template <class F>
EvalResult unary_double(Call& c, F f) {
  QF_ASSIGN_OR_RETURN(Numeric x, numeric_argument(c));
  if (x.early) return *x.early;
  return float_to_value(f(x.number.number_as_double()));
}

// 10 raised to p by repeated squaring; 1 / 10^-p for a negative p.
double power_of_ten(int64_t p) {
  uint64_t n = p < 0 ? static_cast<uint64_t>(-p) : static_cast<uint64_t>(p);
  double result = 1.0;
  double base = 10.0;
  while (n > 0) {
    if (n & 1) result *= base;
    n >>= 1;
    if (n > 0) base *= base;
  }
  return p < 0 ? 1.0 / result : result;
}

// The function of a number argument for degrees(), radians(), haversin().
std::expected<std::optional<double>, std::string> number_argument(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null()) return std::nullopt;
  if (!x.is_number()) return std::unexpected(std::string(c.name) + "() argument must be a number");
  return x.number_as_double();
}

}  // namespace

uint64_t siphash13(std::string_view bytes) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL;
  uint64_t v2 = 0x6c7967656e657261ULL, v3 = 0x7465646279746573ULL;
  auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  size_t whole = bytes.size() / 8 * 8;
  for (size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | static_cast<unsigned char>(bytes[i + j]);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  uint64_t last = static_cast<uint64_t>(bytes.size() & 0xFF) << 56;
  for (size_t j = bytes.size() - whole; j > 0; --j)
    last |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[whole + j - 1]))
            << (8 * (j - 1));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xFF;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

EvalResult e(Call&) { return Value::real(kE); }
EvalResult pi(Call&) { return Value::real(kPi); }

EvalResult rand(Call&) {
  // Scratch, not statement state: only keeps successive seeds apart.
  thread_local uint64_t counter = 0;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  uint32_t nanos = 0;
  if (since_epoch.count() >= 0)
    nanos = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1000000000);
  // The counter's address tells the live threads apart.
  uint64_t thread = reinterpret_cast<uintptr_t>(&counter);
  uint64_t n = counter++;
  char bytes[20];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(nanos >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[4 + i] = static_cast<char>(thread >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes[12 + i] = static_cast<char>(n >> (8 * i));
  uint64_t h = siphash13(std::string_view(bytes, sizeof bytes));
  return float_to_value(static_cast<double>(h) * 0x1p-64);
}

EvalResult abs(Call& c) {
  QF_ASSIGN_OR_RETURN(Numeric x, numeric_argument(c));
  if (x.early) return *x.early;
  const Value& v = x.number;
  if (v.is_double()) return float_to_value(std::fabs(v.as_double()));
  if (v.is_negative_int()) {
    int64_t i = v.as_negative_int();
    if (i == std::numeric_limits<int64_t>::min())
      return arithmetic_error("integer overflow in abs(-9223372036854775808)");
    return Value::integer(-i);
  }
  if (v.as_i64()) return v;
  return float_to_value(v.number_as_double());
}

EvalResult sign(Call& c) {
  QF_ASSIGN_OR_RETURN(Numeric x, numeric_argument(c));
  if (x.early) return *x.early;
  double d = x.number.number_as_double();
  return Value::integer(d > 0 ? 1 : d < 0 ? -1 : 0);
}

EvalResult ceil(Call& c) {
  return unary_double(c, [](double d) { return std::ceil(d); });
}
EvalResult floor(Call& c) {
  return unary_double(c, [](double d) { return std::floor(d); });
}
EvalResult sqrt(Call& c) {
  return unary_double(c, [](double d) { return std::sqrt(d); });
}
EvalResult exp(Call& c) {
  return unary_double(c, [](double d) { return std::exp(d); });
}
EvalResult log(Call& c) {
  return unary_double(c, [](double d) { return std::log(d); });
}
EvalResult log10(Call& c) {
  return unary_double(c, [](double d) { return std::log10(d); });
}

EvalResult round(Call& c) {
  QF_ASSIGN_OR_RETURN(Numeric x, numeric_argument(c));
  if (x.early) return *x.early;
  int64_t precision = 0;
  if (c.count() == 2) {
    QF_ASSIGN_OR_RETURN(Value p, c.arg(1));
    if (p.is_null()) return Value::null();
    precision = p.as_i64().value_or(0);
  }
  // The precision is taken as a whole 64-bit value. Beyond +-400 digits every
  // precision rounds alike, so it is saturated there.
  precision = std::clamp<int64_t>(precision, -400, 400);
  double d = x.number.number_as_double();
  double f = power_of_ten(precision);
  double scaled = d * f;
  // More digits than a double holds: the value is already rounded. (Without
  // this, 10^p overflowing to infinity would turn every result into NaN.)
  if (!std::isfinite(scaled)) return float_to_value(d);
  // 10^-p underflowing to zero: every value rounds to zero.
  if (f == 0.0) return float_to_value(std::round(scaled));
  return float_to_value(std::round(scaled) / f);
}

EvalResult trig(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null()) return Value::null();
  if (!x.is_number()) return fail(std::string(c.name) + "() requires a numeric argument");
  double d = x.number_as_double();
  std::string_view n = c.name;
  double r = n == "sin"    ? std::sin(d)
             : n == "cos"  ? std::cos(d)
             : n == "tan"  ? std::tan(d)
             : n == "asin" ? std::asin(d)
             : n == "acos" ? std::acos(d)
                           : std::atan(d);
  return float_to_value(r);
}

EvalResult atan2(Call& c) {
  QF_ASSIGN_OR_RETURN(Value y, c.arg(0));
  QF_ASSIGN_OR_RETURN(Value x, c.arg(1));
  if (!y.is_number() || !x.is_number()) return Value::null();
  return float_to_value(std::atan2(y.number_as_double(), x.number_as_double()));
}

EvalResult degrees(Call& c) {
  QF_ASSIGN_OR_RETURN(auto x, number_argument(c));
  if (!x) return Value::null();
  return float_to_value((*x * 180.0) / kPi);
}

EvalResult radians(Call& c) {
  QF_ASSIGN_OR_RETURN(auto x, number_argument(c));
  if (!x) return Value::null();
  double y = (*x * kPi) / 180.0;
  if (!std::isfinite(y)) return fail("radians() result overflow");
  return Value::real(y);
}

EvalResult haversin(Call& c) {
  QF_ASSIGN_OR_RETURN(auto x, number_argument(c));
  if (!x) return Value::null();
  double y = (1.0 - std::cos(*x)) * 0.5;
  if (!std::isfinite(y)) return fail("haversin() result overflow");
  return Value::real(y);
}

EvalResult timestamp(Call&) { return temporal::timestamp_fn(); }

}  // namespace fn

}  // namespace quilfen::expr
