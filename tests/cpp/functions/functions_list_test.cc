// List functions, max/min, IN, the list and map literals and null tests.
#include "functions/functions_test_util.h"

namespace quilfen::expr::testing {
namespace {

// A leading "!" in the expected text marks an error and <boom> an argument that fails when
// evaluated. The cap rows for range() sit just past the limit: 0 to 67108864 has 67108865
// elements, and so does 0 to 134217728 by 2. The full 64-bit span has 2^64 elements, a count that
// itself does not fit in 64 bits. Near the bounds, 9223372036854775807 plus a step of
// -9223372036854775808 is -1, and the next step would overflow, so the list ends there.
TEST(ListFunctions, Table) {
  // A null argument to range() wins over a type error in another. IN on an empty list is false
  // even for null, because there is nothing to compare; otherwise a null leaves the answer unknown
  // unless a match is found. In __map__ a later duplicate key replaces the earlier value, and a
  // pair whose key is not a string is dropped.
  RunCases({
      {"head", {"[]"}, "null"},
      {"head", {"[1,2]"}, "1"},
      {"last", {"[1,2,3]"}, "3"},
      {"last", {"[]"}, "null"},
      {"head", {"null"}, "null"},
      {"head", {"\"abc\""}, "!head() requires a list argument"},
      {"last", {"{}"}, "!last() requires a list argument"},
      {"tail", {"[]"}, "[]"},
      {"tail", {"[1]"}, "[]"},
      {"tail", {"[1,2,3]"}, "[2,3]"},
      {"tail", {"1"}, "!tail() requires a list argument"},
      // range: inclusive bounds, integer arguments only
      {"range", {"0", "3"}, "[0,1,2,3]"},
      {"range", {"1", "5"}, "[1,2,3,4,5]"},
      {"range", {"3", "0"}, "[]"},
      {"range", {"3", "0", "-1"}, "[3,2,1,0]"},
      {"range", {"5", "1", "-2"}, "[5,3,1]"},
      {"range", {"0", "10", "3"}, "[0,3,6,9]"},
      {"range", {"-2", "2", "2"}, "[-2,0,2]"},
      {"range", {"0", "1", "0"}, "!range() step must not be zero"},
      {"range", {"0", "1.5"}, "!range() end must be an integer"},
      {"range", {"1.0", "5"}, "!range() start must be an integer"},
      {"range", {"0", "5", "1.0"}, "!range() step must be an integer"},
      {"range", {"0", "18446744073709551615"}, "!range() end must be an integer"},
      {"range", {"null", "\"x\""}, "null"},
      {"range", {"0", "3", "null"}, "null"},
      // the bounds of the 64-bit range: stop instead of overflowing
      {"range",
       {"9223372036854775806", "9223372036854775807"},
       "[9223372036854775806,9223372036854775807]"},
      {"range", {"9223372036854775806", "9223372036854775807", "5"}, "[9223372036854775806]"},
      {"range",
       {"-9223372036854775807", "-9223372036854775808", "-1"},
       "[-9223372036854775807,-9223372036854775808]"},
      {"range", {"0", "0", "-9223372036854775808"}, "[0]"},
      {"range",
       {"9223372036854775807", "-9223372036854775808", "-9223372036854775808"},
       "[9223372036854775807,-1]"},
      // the cap on the length of the result
      {"range", {"0", "67108864"}, "!range() result would have more than 67108864 elements"},
      {"range", {"0", "134217728", "2"}, "!range() result would have more than 67108864 elements"},
      {"range",
       {"-9223372036854775808", "9223372036854775807"},
       "!range() result would have more than 67108864 elements"},
      {"range",
       {"0", "9223372036854775807", "137438953471"},
       "!range() result would have more than 67108864 elements"},
      // max / min: nulls skipped, ties and incomparable pairs keep the first
      {"max", {"1", "null", "3"}, "3"},
      {"min", {"null", "null"}, "null"},
      {"max", {"1", "\"a\""}, "1"},
      {"max", {"\"a\"", "1"}, "\"a\""},
      {"max", {"1", "1.0"}, "1"},
      {"min", {"2.5", "1", "3"}, "1"},
      {"max", {"null", "2", "1"}, "2"},
      {"max", {"\"b\"", "\"ab\"", "\"c\""}, "\"c\""},
      {"min", {"1", "<boom>"}, "!boom"},
      // IN: three-valued
      {"__in__", {"2", "[1,2]"}, "true"},
      {"__in__", {"3", "[1,null]"}, "null"},
      {"__in__", {"3", "[1,2]"}, "false"},
      {"__in__", {"null", "[]"}, "false"},
      {"__in__", {"null", "[1]"}, "null"},
      {"__in__", {"1", "null"}, "null"},
      {"__in__", {"1", "[1.0]"}, "true"},
      {"__in__", {"[1]", "[[1],2]"}, "true"},
      {"__in__", {"1", "5"}, "!TypeError: IN requires a list as its right operand, got 5"},
      {"__in__",
       {"1", "{\"a\":\"x\"}"},
       "!TypeError: IN requires a list as its right operand, got {\"a\":\"x\"}"},
      // literals
      {"__list__", {}, "[]"},
      {"__list__", {"1", "null", "\"a\""}, "[1,null,\"a\"]"},
      {"__map__", {}, "{}"},
      {"__map__", {"\"b\"", "1", "\"a\"", "2"}, "{\"a\":2,\"b\":1}"},
      {"__map__", {"\"a\"", "1", "\"a\"", "2"}, "{\"a\":2}"},
      {"__map__", {"1", "1", "\"a\"", "2"}, "{\"a\":2}"},
      {"__map__", {"\"a\"", "<boom>"}, "!boom"},
      // null tests
      {"isnull", {"null"}, "true"},
      {"isNull", {"1"}, "false"},
      {"isnotnull", {"null"}, "false"},
      {"exists", {"0"}, "true"},
      {"exists", {"null"}, "false"},
      {"exists", {"<boom>"}, "!boom"},
      {"coalesce", {}, "null"},
      {"coalesce", {"null", "null"}, "null"},
      {"coalesce", {"null", "$x"}, "!unbound: x"},
  });
}

// Deduplication is stricter than IN: it keeps 1 and 1.0 apart, although IN finds 1 in [1.0].
TEST(ListFunctions, DedupKeepsFirstOccurrencesStructurally) {
  auto v = json::parse("[1,1.0,2,1,null,null,[1],[1]]");
  // Stops the test on a parse failure, since the next line dereferences the result.
  ASSERT_TRUE(v);
  // The second 1, the second null and the second [1] go; nulls count as equal to each other here,
  // and lists are compared by content.
  EXPECT_EQ(json::to_string(*dedup_values(*v)), "[1,1.0,2,null,[1]]");
  // Input that is not a list gives an empty result rather than a one-element list.
  EXPECT_FALSE(dedup_values(Value::uint(1)));
}

}  // namespace
}  // namespace quilfen::expr::testing
