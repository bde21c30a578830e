/*
 * Pins down how two values compare, with operands written as JSON text that V turns into values.
 * Three kinds of answer are kept apart: eval_comparison and values_equal give true, false or null;
 * compare_values gives an Order that may be Incomparable; order_values and sort_order, as tested
 * here, rank mixed kinds, nulls and NaN too. The same pair can therefore differ by function: NaN
 * is not equal to itself under the operators, yet ties with itself for ordering. The later tests
 * show where sort_order separates maps that order_values leaves tied.
 */
#include "exec/expr/compare.h"

#include <gtest/gtest.h>

#include "exec/expr/value_model.h"
#include "expr/value_test_util.h"

namespace quilfen::expr {
namespace {

using testing::J;
using testing::V;

// Non-finite numbers are written as maps with a "__type__" marker because JSON has no literal for
// them; the cases expect them to behave as numbers, not as maps.
constexpr const char* kNaN = R"({"__type__":"__NaN__"})";
constexpr const char* kInf = R"({"__type__":"__Infinity__"})";
constexpr const char* kNode5 = R"({"__type__":"__Node__","id":5,"properties":{"a":1}})";
constexpr const char* kDate1 =
    R"({"__type__":"Date","__str__":"2024-01-01","__sort_key__":"2024-01-01","year":2024})";
// Shares the sort key of kDate1 but has another "__str__" and no year, so a case that finds the
// two equal shows that only type and key were compared.
constexpr const char* kDate1b =
    R"({"__type__":"Date","__str__":"other","__sort_key__":"2024-01-01"})";
constexpr const char* kDate2 =
    R"({"__type__":"Date","__str__":"2024-02-01","__sort_key__":"2024-02-01"})";
constexpr const char* kDateTime =
    R"({"__type__":"DateTime","__sort_key__":"2024-01-01T00:00:00.000000000"})";

const char* op_name(ComparisonOp op) {
  // Indexed by the enumerator's number, so the order here must follow the declaration of
  // ComparisonOp. The name appears only in failure messages; a mismatch would mislabel a failing
  // case without changing its outcome.
  static const char* names[] = {"=", "<>", "<", ">", "<=", ">="};
  return names[static_cast<int>(op)];
}

TEST(ComparisonTest, TruthTable) {
  using enum ComparisonOp;
  // The result is text and not a bool, because a comparison can also yield null and that must stay
  // distinct from false.
  struct Case {
    const char* a;
    ComparisonOp op;
    const char* b;
    const char* result;
  };
  // The large numbers sit where a conversion to double would lose the answer. 9007199254740993 is
  // 2^53 + 1 and rounds to 2^53 as a double, so comparing it through doubles with
  // 9007199254740992.0 would wrongly give equal. Likewise -9223372036854777856.0 is the next
  // double below -2^63.
  const Case cases[] = {
      // Mixed numbers.
      {"1", Eq, "1.0", "true"},
      {"1", Lt, "1.5", "true"},
      {"2", Ge, "2.0", "true"},
      {"-1", Gt, "-1.5", "true"},
      {"0", Eq, "-0.0", "true"},
      {"1", Lt, "1.0000000000000002", "true"},
      // Exact integers: no rounding through doubles.
      {"18446744073709551615", Eq, "18446744073709551614", "false"},
      {"18446744073709551615", Gt, "18446744073709551614", "true"},
      {"9223372036854775807", Lt, "9223372036854775808", "true"},
      {"-9223372036854775808", Lt, "9223372036854775807", "true"},
      {"-1", Lt, "18446744073709551615", "true"},
      // An integer against a double, exactly.
      {"9007199254740993", Eq, "9007199254740992.0", "false"},
      {"9007199254740993", Gt, "9007199254740992.0", "true"},
      {"-9007199254740993", Lt, "-9007199254740992.0", "true"},
      {"18446744073709551615", Lt, "18446744073709551616.0", "true"},
      {"9223372036854775807", Lt, "9223372036854775808.0", "true"},
      {"-9223372036854775808", Eq, "-9223372036854775808.0", "true"},
      {"-9223372036854775808", Gt, "-9223372036854777856.0", "true"},
      {"3", Gt, "2.9999999999999996", "true"},
      {"-3", Lt, "-2.9999999999999996", "true"},
      // Kinds and nulls.
      {"1", Eq, "\"1\"", "false"},
      {"1", Lt, "\"1\"", "null"},
      {"true", Lt, "1", "null"},
      {"false", Lt, "true", "true"},
      {"null", Eq, "null", "null"},
      {"null", Ne, "1", "null"},
      {"null", Lt, "1", "null"},
      // Lists.
      {"[1,null]", Eq, "[1,null]", "null"},
      {"[1,null]", Eq, "[2,null]", "false"},
      {"[1,2]", Eq, "[1,2,3]", "false"},
      {"[]", Eq, "[]", "true"},
      {"[1,2]", Eq, "[1.0,2]", "true"},
      {"[1,2]", Lt, "[1,3]", "true"},
      {"[1]", Lt, "[1,2]", "true"},
      {"[2]", Gt, "[1,5]", "true"},
      {"[1,null]", Lt, "[1,2]", "null"},
      {"[1,\"a\"]", Lt, "[1,2]", "null"},
      {"[[1,2]]", Le, "[[1,2.0]]", "true"},
      // Strings.
      {"\"B\"", Lt, "\"a\"", "true"},
      {"\"ab\"", Gt, "\"a\"", "true"},
      {"\"\\u00e9\"", Gt, "\"z\"", "true"},
      // Maps.
      {R"({"a":1})", Eq, R"({"a":1.0})", "true"},
      {R"({"a":1})", Eq, R"({"a":1,"b":2})", "false"},
      {R"({"a":1})", Eq, R"({"b":1})", "false"},
      {R"({"a":null})", Eq, R"({"a":null})", "null"},
      {R"({"a":null,"b":1})", Eq, R"({"a":null,"b":2})", "false"},
      {R"({"a":1})", Lt, R"({"a":2})", "null"},
      {kNode5, Lt, kNode5, "null"},
      {kNode5, Ge, "1", "null"},
      {kNode5, Eq, kNode5, "true"},
      {kNode5, Eq, R"({"__type__":"__Node__","id":5,"properties":{"a":2}})", "false"},
      {kNode5, Gt, "\"a\"", "null"},
      {kNode5, Le, kNode5, "null"},
      // Maps with a "__type__" and no sort-key pair are equal structurally:
      // 1 and 1.0 differ, nulls are equal.
      {kNode5, Eq, R"({"__type__":"__Node__","id":5,"properties":{"a":1.0}})", "false"},
      {R"({"__type__":"__Node__","id":5,"properties":{"a":null}})", Eq,
       R"({"__type__":"__Node__","id":5,"properties":{"a":null}})", "true"},
      {R"({"__type__":"Date","__sort_key__":"k"})", Eq, R"({"__sort_key__":"k"})", "false"},
      // Neither "__type__" a string: the sort keys decide.
      {R"({"__type__":1,"__sort_key__":"k","x":1})", Eq, R"({"__type__":2,"__sort_key__":"k"})",
       "true"},
      // NaN and infinity markers.
      {kNaN, Eq, kNaN, "false"},
      {kNaN, Ne, kNaN, "true"},
      {kNaN, Lt, "1", "false"},
      {"1", Ge, kNaN, "false"},
      {kNaN, Le, kNaN, "false"},
      {kNaN, Lt, "\"a\"", "null"},
      {kNaN, Eq, "null", "null"},
      {kNaN, Lt, kInf, "null"},
      {kNaN, Eq, "1", "false"},
      {kInf, Gt, "1", "null"},
      {kInf, Eq, kInf, "true"},
      // Temporal values.
      {kDate1, Eq, kDate1b, "true"},
      {kDate1, Lt, kDate2, "true"},
      {kDate2, Ge, kDate1, "true"},
      {kDate1, Lt, kDateTime, "null"},
      {kDate1, Eq, kDateTime, "false"},
      {R"({"__type__":"Date","__str__":"2023-01-01"})", Lt, kDate1, "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(J(eval_comparison(V(c.a), V(c.b), c.op)), c.result)
        << c.a << " " << op_name(c.op) << " " << c.b;
  }
}

TEST(ComparisonTest, CompareValuesOutcomes) {
  EXPECT_EQ(compare_values(V("null"), V("null")), Order::Incomparable);
  EXPECT_EQ(compare_values(V("1"), V("null")), Order::Incomparable);
  EXPECT_EQ(compare_values(V("1"), V("1.0")), Order::Equal);
  EXPECT_EQ(compare_values(V("[1,2]"), V("[1,2.0]")), Order::Equal);
  // Incomparable covers NaN here although the = operator answers false for the same pair; a caller
  // cannot read Incomparable as null without looking at the operands.
  EXPECT_EQ(compare_values(V(kNaN), V(kNaN)), Order::Incomparable);
  EXPECT_EQ(compare_values(V(kDate1), V(kDate2)), Order::Less);
  EXPECT_EQ(static_cast<int>(Order::Incomparable), 2);
  // A null inside a nested list makes the whole equality unknown when nothing else in the lists
  // differs.
  EXPECT_EQ(J(values_equal(V("[1,[null]]"), V("[1,[null]]"))), "null");
  // Null takes precedence over the NaN rule, which alone would have given false.
  EXPECT_EQ(J(values_equal(V(kNaN), V("null"))), "null");
}

TEST(OrderValuesTest, MixedKinds) {
  // Ascending order of every kind, the NaN marker last among the numbers and
  // the infinity markers at the two ends of the numbers.
  std::vector<const char*> expected = {
      R"({"k":1})", "[1]", "\"a\"", "true", R"({"__type__":"__-Infinity__"})",
      "1",          "2.5", kInf,    kNaN,   "null"};
  // Runs all 100 ordered pairs of the ten values, so both directions and each value against itself
  // are covered, not just neighbours.
  for (size_t i = 0; i < expected.size(); ++i) {
    for (size_t j = 0; j < expected.size(); ++j) {
      // Position in the list is the rank: "true" at 3 against "1" at 5 must be Less, and the
      // swapped pair Greater.
      Order want = i < j ? Order::Less : (i > j ? Order::Greater : Order::Equal);
      EXPECT_EQ(order_values(V(expected[i]), V(expected[j])), want)
          << expected[i] << " vs " << expected[j];
    }
  }
}

TEST(OrderValuesTest, Pairs) {
  struct Case {
    const char* a;
    const char* b;
    Order order;
  };
  // Equal here means a tie in the ordering, not equality: two node maps with different ids tie,
  // and so do a Date and a DateTime. Null ranks last inside lists as well, which makes [1,null]
  // greater than [1,5].
  const Case cases[] = {
      {"-1", "0", Order::Less},
      {"9223372036854775807", "9223372036854775808", Order::Less},
      {"18446744073709551614", "18446744073709551615", Order::Less},
      {"9007199254740993", "9007199254740992.0", Order::Greater},
      {"1", "1.0", Order::Equal},
      {"\"B\"", "\"a\"", Order::Less},
      {"\"ab\"", "\"abc\"", Order::Less},
      {"[1,2]", "[1,2,0]", Order::Less},
      {"[1,null]", "[1,5]", Order::Greater},
      {"false", "true", Order::Less},
      {"true", "0", Order::Less},
      {kNode5, R"({"__type__":"__Node__","id":6})", Order::Equal},
      {kDate1, kDate2, Order::Less},
      {kDate1, kDateTime, Order::Equal},
      {kInf, kInf, Order::Equal},
      {kNaN, kNaN, Order::Equal},
      {kInf, "1e308", Order::Greater},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(order_values(V(c.a), V(c.b)), c.order) << c.a << " vs " << c.b;
    // The swapped operands must give the mirrored order. Negating the number works because Less
    // and Greater are opposites and Equal is zero; Incomparable, being 2, has no mirror and must
    // not appear in this table.
    EXPECT_EQ(order_values(V(c.b), V(c.a)), static_cast<Order>(-static_cast<int>(c.order)))
        << c.b << " vs " << c.a;
  }
}

TEST(OrderValuesTest, SortOrderRefinesMaps) {
  // Plain maps first, then temporal values by type and sort key.
  EXPECT_EQ(sort_order(V(kNode5), V(kDate1)), Order::Less);
  EXPECT_EQ(sort_order(V(kDate1), V(kDateTime)), Order::Less);
  EXPECT_EQ(sort_order(V(kDate2), V(kDate1)), Order::Greater);
  EXPECT_EQ(sort_order(V(kDate1), V(kDate1b)), Order::Equal);
  EXPECT_EQ(sort_order(V(kNode5), V(R"({"z":1})")), Order::Equal);
  // The two plain maps tie even though their contents differ, so the second elements decide: 2
  // against 1.
  EXPECT_EQ(sort_order(V("[{}, 2]"), V(R"([{"a":1}, 1])")), Order::Greater);

  // order_values alone is cyclic over lists holding maps; sort_order is not.
  std::string d1 = kDate1, d2 = kDate2;
  // The cycle comes from ties between a plain map and a date. a and b tie on the first element and
  // a is shorter; b and c tie and then 0 < 5; c and a differ by date. That gives a < b < c < a,
  // which no sort can satisfy.
  Value a = V("[" + d2 + "]"), b = V(R"([{"m":1},0])"), c = V("[" + d1 + ",5]");
  EXPECT_EQ(order_values(a, b), Order::Less);
  EXPECT_EQ(order_values(b, c), Order::Less);
  EXPECT_EQ(order_values(c, a), Order::Less);
  // With plain maps ranked before dates the first elements already decide, leaving the single
  // order b, c, a.
  EXPECT_EQ(sort_order(b, c), Order::Less);
  EXPECT_EQ(sort_order(c, a), Order::Less);
  EXPECT_EQ(sort_order(b, a), Order::Less);
}

}  // namespace
}  // namespace quilfen::expr
