// Type conversions: toString(), toInteger() / toInt(), toFloat(),
// toBoolean().
//
// Text is read by two fixed grammars, after Unicode White_Space is trimmed
// from both ends: integer syntax, an optional sign and ASCII digits that fit
// in a signed 64-bit integer; and float syntax, an optional sign and digits
// with an optional point (digits on at least one side) and an optional
// exponent, or the words inf, infinity and nan in any letter case. Doubles
// are read in the C locale, whatever the host process has set.
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include "base/ascii.h"
#include "exec/expr/functions/internal.h"
#include "exec/expr/value_model.h"
#include "json/writer.h"
#include "text/case.h"

namespace quilfen::expr {

namespace {

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

std::optional<int64_t> parse_integer_syntax(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate the magnitude as a negative number so INT64_MIN fits.
  int64_t value = 0;
  for (char ch : s) {
    if (!is_digit(ch)) return std::nullopt;
    int digit = ch - '0';
    if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return -value;
}

bool is_float_syntax(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == s.size();
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// The double that text of float syntax denotes (overflow gives an
// infinity, underflow zero); nullopt for other text.
std::optional<double> parse_float_syntax(std::string_view s) {
  std::string_view word = s;
  double sign = 1.0;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    sign = word[0] == '-' ? -1.0 : 1.0;
    word.remove_prefix(1);
  }
  if (base::equals_ascii_nocase(word, "inf") || base::equals_ascii_nocase(word, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (base::equals_ascii_nocase(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (!is_float_syntax(s)) return std::nullopt;
  std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale());
}

}  // namespace

EvalResult to_integer(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Value::null();
    case Value::Kind::Bool: return type_error("toInteger() cannot convert boolean");
    case Value::Kind::List:
    case Value::Kind::Map: return type_error("toInteger() cannot convert list or map");
    case Value::Kind::Int: return v;
    case Value::Kind::UInt:
      return v.as_i64() ? v : Value::integer(std::numeric_limits<int64_t>::max());
    case Value::Kind::Double:
      return Value::integer(saturating_double_to_i64(v.as_double()).value_or(0));
    case Value::Kind::String: {
      std::string_view text = quilfen::text::trim_white_space(v.as_string());
      if (auto i = parse_integer_syntax(text)) return Value::integer(*i);
      if (auto d = parse_float_syntax(text))
        return Value::integer(saturating_double_to_i64(*d).value_or(0));
      return Value::null();
    }
  }
  return Value::null();
}

namespace fn {

EvalResult to_string(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  switch (x.kind()) {
    case Value::Kind::Null:
    case Value::Kind::String: return x;
    case Value::Kind::Bool: return Value::string(x.as_bool() ? "true" : "false");
    case Value::Kind::UInt:
    case Value::Kind::Int:
    case Value::Kind::Double: return Value::string(json::to_string(x));
    case Value::Kind::Map:
      if (is_nan_marker(x)) return Value::string("NaN");
      if (const Value* text = x.find("__str__")) return *text;
      break;
    case Value::Kind::List: break;
  }
  return type_error("toString() cannot convert list or map to string");
}

EvalResult to_integer(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  return expr::to_integer(x);
}

EvalResult to_float(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null()) return x;
  if (x.is_number()) return float_to_value(x.number_as_double());
  if (x.is_string()) {
    std::optional<double> d = parse_float_syntax(text::trim_white_space(x.as_string()));
    return d ? float_to_value(*d) : Value::null();
  }
  return type_error("toFloat() not applicable to " + json::to_string(x));
}

EvalResult to_boolean(Call& c) {
  QF_ASSIGN_OR_RETURN(Value x, c.arg(0));
  if (x.is_null() || x.is_bool()) return x;
  if (x.is_string()) {
    if (base::equals_ascii_nocase(x.as_string(), "true")) return Value::boolean(true);
    if (base::equals_ascii_nocase(x.as_string(), "false")) return Value::boolean(false);
    return Value::null();
  }
  if (x.as_i64()) return Value::null();
  return type_error("toBoolean() not applicable to " + json::to_string(x));
}

}  // namespace fn

}  // namespace quilfen::expr
