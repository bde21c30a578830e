// Numeric functions and conversions: markers, type errors and the edges of
// the 64-bit range. (Plain values are checked against Python in
// functions_oracle_test.cc.)
#include <set>

#include "functions/functions_test_util.h"

namespace quilfen::expr::testing {
namespace {

// JSON has no literal for NaN or the infinities, so they travel as maps with a __type__ marker.
// These texts serve as arguments and as expected results.
const std::string kNaN = R"({"__type__":"__NaN__"})";
// Functions can produce this marker but not necessarily take it back: exp(1000) returns it, while
// abs() rejects it as non-numeric.
const std::string kInf = R"({"__type__":"__Infinity__"})";
const std::string kNegInf = R"({"__type__":"__-Infinity__"})";

// abs() of the smallest signed integer is an error because its positive counterpart does not fit
// in 64 bits, while an unsigned value above the signed range comes back as a double. floor() and
// ceiling() return doubles even for integers. atan2() answers non-numeric arguments with null
// where the one-argument functions report an error. pi() ignores its argument, so the failing one
// has no effect.
TEST(NumericFunctions, Table) {
  // round() with precision -2 turns 1234.5 into 1200.0. A precision that is not an integer is
  // ignored, so 1.5 with 1.9 rounds to 2.0, but a null precision gives null. Cutting 4294967298 or
  // -4294967294 down to 32 bits would leave 2 and wrongly produce 1.23. A hugely negative
  // precision rounds to zero and keeps the sign, hence -0.0 for -1.5.
  RunCases({
      {"abs", {"-5"}, "5"},
      {"abs", {"-2.5"}, "2.5"},
      {"abs", {"18446744073709551615"}, "1.8446744073709552e+19"},
      {"abs",
       {"-9223372036854775808"},
       "!ArithmeticError: integer overflow in abs(-9223372036854775808)"},
      {"abs", {"\"a\""}, "!abs() requires a numeric argument"},
      {"abs", {kInf}, "!abs() requires a numeric argument"},
      {"sign", {"-0.0"}, "0"},
      {"sign", {"-3.5"}, "-1"},
      {"sign", {"2"}, "1"},
      {"floor", {"3"}, "3.0"},
      {"ceiling", {"1.2"}, "2.0"},
      {"ceiling", {"null"}, "null"},
      {"ceiling", {"\"a\""}, "!ceil() requires a numeric argument"},
      {"floor", {"[1]"}, "!floor() requires a numeric argument"},
      {"sqrt", {"-1"}, kNaN},
      {"log", {"0"}, kNegInf},
      {"log", {"-1"}, kNaN},
      {"exp", {"1000"}, kInf},
      {"log10", {"true"}, "!log10() requires a numeric argument"},
      // the NaN marker passes through the first group, not the trigonometry
      {"abs", {kNaN}, kNaN},
      {"sign", {kNaN}, kNaN},
      {"ceil", {kNaN}, kNaN},
      {"sqrt", {kNaN}, kNaN},
      {"round", {kNaN, "2"}, kNaN},
      {"sin", {kNaN}, "!sin() requires a numeric argument"},
      {"SIN", {"0"}, "0.0"},
      {"sin", {"\"a\""}, "!sin() requires a numeric argument"},
      {"asin", {"2"}, kNaN},
      {"atan2", {"1", "\"a\""}, "null"},
      {"atan2", {"null", "1"}, "null"},
      {"atan2", {kNaN, "1"}, "null"},
      {"atan2", {"0", "-1"}, "3.141592653589793"},
      {"atan2", {"1", "0"}, "1.5707963267948966"},
      {"degrees", {"null"}, "null"},
      {"degrees", {"\"a\""}, "!degrees() argument must be a number"},
      {"degrees", {kNaN}, "!degrees() argument must be a number"},
      {"radians", {"180"}, "3.141592653589793"},
      {"radians", {"1e308"}, "!radians() result overflow"},
      {"radians", {"\"x\""}, "!radians() argument must be a number"},
      {"haversin", {"0"}, "0.0"},
      {"haversin", {kInf}, "!haversin() argument must be a number"},
      // round: half away from zero, always a double
      {"round", {"2.5"}, "3.0"},
      {"round", {"-2.5"}, "-3.0"},
      {"round", {"7"}, "7.0"},
      {"round", {"1234.5678", "2"}, "1234.57"},
      {"round", {"1234.5", "-2"}, "1200.0"},
      {"round", {"1.5", "1.9"}, "2.0"},
      {"round", {"7", "1.5"}, "7.0"},
      {"round", {"1.5", "null"}, "null"},
      {"round", {"null", "2"}, "null"},
      {"round", {"1.5", "\"x\""}, "2.0"},
      {"round", {"\"x\""}, "!round() requires a numeric argument"},
      // precisions are whole 64-bit values: 2^32 + 2 is not 2
      {"round", {"1.23456", "4294967298"}, "1.23456"},
      {"round", {"1.23456", "-4294967294"}, "0.0"},
      // more digits than a double holds leave the value as it is
      {"round", {"1.5", "400"}, "1.5"},
      {"round", {"1e300", "100"}, "1e+300"},
      {"round", {"0", "9223372036854775807"}, "0.0"},
      {"round", {"-1.5", "-9223372036854775808"}, "-0.0"},
      {"round", {"5e-324", "330"}, "5e-324"},
      {"e", {}, "2.718281828459045"},
      {"pi", {"<boom>"}, "3.141592653589793"},
  });
}

TEST(NumericFunctions, RandIsInTheUnitIntervalAndAdvances) {
  // Holds the printed form of each draw; repeats collapse, so the final size counts distinct
  // values.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    FakeCall call({});
    auto r = eval_function("rand", call);
    // Guards the dereferences below: a failed call or a result of another type ends the test here.
    ASSERT_TRUE(r && r->is_double());
    EXPECT_GE(r->as_double(), 0.0);
    // The upper bound is checked as inclusive, so a result of exactly 1.0 is accepted.
    EXPECT_LE(r->as_double(), 1.0);
    seen.insert(json::to_string(*r));
  }
  // The per-thread counter makes calls within one clock tick differ.
  EXPECT_EQ(seen.size(), 100u);
}

// toString() switches to exponent form between 0.00001 and 0.000001. It turns the NaN marker into
// "NaN" but treats the infinity marker as a map and refuses it. A map with __str__ returns that
// member unchanged, so a 5 stays a number. toInteger() truncates toward zero, -3.99 to -3, and
// clamps values outside the signed 64-bit range to its nearest end. Errors from toInt name
// toInteger().
TEST(ConversionFunctions, Table) {
  // toFloat() ignores spaces around a number in a string, and "1e400", too large for a double,
  // becomes the infinity marker. toBoolean() ignores case but not spaces, so " true" gives null.
  // Signed integers also give null, even 0 and 1, whereas doubles, lists, maps and integers above
  // the signed range are type errors.
  RunCases({
      {"toString", {"1"}, "\"1\""},
      {"toString", {"-7"}, "\"-7\""},
      {"toString", {"1.0"}, "\"1.0\""},
      {"toString", {"1e16"}, "\"1e+16\""},
      {"toString", {"0.00001"}, "\"0.00001\""},
      {"toString", {"0.000001"}, "\"1e-6\""},
      {"toString", {"18446744073709551615"}, "\"18446744073709551615\""},
      {"toString", {"true"}, "\"true\""},
      {"toString", {"\"x\""}, "\"x\""},
      {"toString", {"null"}, "null"},
      {"toString", {kNaN}, "\"NaN\""},
      {"toString", {R"({"__type__":"Date","__str__":"2020-01-02"})"}, "\"2020-01-02\""},
      {"toString", {R"({"__str__":5})"}, "5"},
      {"toString", {kInf}, "!TypeError: toString() cannot convert list or map to string"},
      {"toString", {"[1]"}, "!TypeError: toString() cannot convert list or map to string"},
      {"toString",
       {R"({"__type__":"__Node__","id":1,"properties":{}})"},
       "!TypeError: toString() cannot convert list or map to string"},
      {"toInteger", {"-3.99"}, "-3"},
      {"toInteger", {"9.9e99"}, "9223372036854775807"},
      {"toInteger", {"-1e300"}, "-9223372036854775808"},
      {"toInteger", {"18446744073709551615"}, "9223372036854775807"},
      {"toInteger", {"-5"}, "-5"},
      {"toInteger", {"null"}, "null"},
      {"toInteger", {"true"}, "!TypeError: toInteger() cannot convert boolean"},
      {"toInt", {"false"}, "!TypeError: toInteger() cannot convert boolean"},
      {"toInteger", {"[1]"}, "!TypeError: toInteger() cannot convert list or map"},
      {"toInteger", {kNaN}, "!TypeError: toInteger() cannot convert list or map"},
      {"toFloat", {"3"}, "3.0"},
      {"toFloat", {"\" 2.5 \""}, "2.5"},
      {"toFloat", {"\"1e400\""}, kInf},
      {"toFloat", {"\"NaN\""}, kNaN},
      {"toFloat", {"null"}, "null"},
      {"toFloat", {"true"}, "!TypeError: toFloat() not applicable to true"},
      {"toFloat", {"[1,\"a\"]"}, "!TypeError: toFloat() not applicable to [1,\"a\"]"},
      {"toFloat", {kNaN}, R"(!TypeError: toFloat() not applicable to {"__type__":"__NaN__"})"},
      {"toBoolean", {"\"TRUE\""}, "true"},
      {"toBoolean", {"\"fAlSe\""}, "false"},
      {"toBoolean", {"\" true\""}, "null"},
      {"toBoolean", {"\"yes\""}, "null"},
      {"toBoolean", {"1"}, "null"},
      {"toBoolean", {"0"}, "null"},
      {"toBoolean", {"-1"}, "null"},
      {"toBoolean", {"false"}, "false"},
      {"toBoolean", {"null"}, "null"},
      {"toBoolean", {"1.0"}, "!TypeError: toBoolean() not applicable to 1.0"},
      {"toBoolean",
       {"18446744073709551615"},
       "!TypeError: toBoolean() not applicable to 18446744073709551615"},
      {"toBoolean", {"[true]"}, "!TypeError: toBoolean() not applicable to [true]"},
      {"toBoolean", {"{}"}, "!TypeError: toBoolean() not applicable to {}"},
  });
}

}  // namespace
}  // namespace quilfen::expr::testing
