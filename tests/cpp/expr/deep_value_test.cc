// Values nested a million levels deep: every operation that walks a value
// (equality, comparison, the sort order, group keys, JSON text, dropping
// the last reference) must finish without running out of stack.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/expr/compare.h"
#include "exec/expr/sort.h"
#include "exec/expr/value_model.h"
#include "expr/eval_test_util.h"
#include "json/reader.h"
#include "json/writer.h"
#include "msgpack/msgpack.h"

namespace quilfen::expr {
namespace {

constexpr size_t kDepth = 1000000;

Value nest(size_t depth, Value leaf) {
  Value v = std::move(leaf);
  for (size_t i = 0; i < depth; ++i) {
    ValueList l;
    l.reserve(1);
    l.push_back(std::move(v));
    v = Value::list(std::move(l));
  }
  return v;
}

Value nest_maps(size_t depth, Value leaf) {
  Value v = std::move(leaf);
  for (size_t i = 0; i < depth; ++i) {
    ValueMap m;
    m.push_back_sorted("a", std::move(v));
    v = Value::map(std::move(m));
  }
  return v;
}

TEST(DeepValues, MillionLevelListsCompareSortGroupWriteAndDrop) {
  Value one = nest(kDepth, Value::uint(1));
  Value one_again = nest(kDepth, Value::real(1.0));
  Value two = nest(kDepth, Value::uint(2));
  Value shallower = one.as_list()[0];
  Value with_null = nest(kDepth, Value::null());

  EXPECT_EQ(values_equal(one, one_again), Value::boolean(true));
  EXPECT_EQ(values_equal(one, two), Value::boolean(false));
  EXPECT_EQ(values_equal(one, with_null), Value::null());
  EXPECT_FALSE(one == one_again);  // structural: 1 and 1.0 differ
  EXPECT_FALSE(one == two);

  EXPECT_EQ(compare_values(one, one_again), Order::Equal);
  EXPECT_EQ(compare_values(one, two), Order::Less);
  EXPECT_EQ(compare_values(two, one), Order::Greater);
  EXPECT_EQ(compare_values(one, shallower), Order::Incomparable);  // [1] against 1
  EXPECT_EQ(compare_values(one, with_null), Order::Incomparable);

  EXPECT_EQ(order_values(one, two), Order::Less);
  EXPECT_EQ(order_values(shallower, one), Order::Greater);  // a number after a list
  EXPECT_EQ(order_values(with_null, one), Order::Greater);  // null last

  std::vector<Value> sorted{with_null, two, shallower, one};
  stable_sort_values(sorted);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_TRUE(sorted[0] == one);
  EXPECT_TRUE(sorted[1] == two);
  EXPECT_TRUE(sorted[2] == with_null);
  EXPECT_TRUE(sorted[3] == shallower);

  std::string key = value_group_key(one);
  EXPECT_EQ(key.size(), 1 + 2 * kDepth + 1);
  EXPECT_EQ(key.substr(0, 4), "J[[[");
  EXPECT_NE(key, value_group_key(one_again));  // 1.0 keeps its JSON text nested

  std::string text = json::to_string(two);
  EXPECT_EQ(text.size(), 2 * kDepth + 1);
  EXPECT_FALSE(json::parse(text));  // the reader's nesting limit refuses it

  // MessagePack: encoded in full; the decoder's nesting limit refuses it.
  auto packed = msgpack::encode(one);
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->size(), kDepth + 1);  // one header byte per level
  auto unpacked = msgpack::decode(*packed);
  ASSERT_FALSE(unpacked);
  EXPECT_EQ(unpacked.error().message, "depth limit exceeded");

  // Dropping: an inner part kept alive outlives the outer value.
  Value inner = shallower.as_list()[0];
  one = Value();
  shallower = Value();
  EXPECT_EQ(compare_values(inner, two.as_list()[0].as_list()[0]), Order::Less);
  EXPECT_EQ(compare_values(inner, one_again.as_list()[0].as_list()[0]), Order::Equal);
}

TEST(DeepValues, MillionLevelMaps) {
  Value a = nest_maps(kDepth, Value::uint(1));
  Value b = nest_maps(kDepth, Value::uint(2));
  EXPECT_EQ(values_equal(a, b), Value::boolean(false));
  EXPECT_FALSE(a == b);
  EXPECT_EQ(order_values(a, b), Order::Equal);  // plain maps are all equal here
  EXPECT_EQ(json::to_string(a).size(), 6 * kDepth + 1);
  EXPECT_EQ(value_group_key(b).back(), '}');
}

// The evaluator builds such a value with REDUCE and compares it.
TEST(DeepValues, ReduceBuildsAndComparesADeepValue) {
  ValueList xs;
  for (size_t i = 0; i < 200000; ++i) xs.push_back(Value::uint(i));
  ValueMap params;
  params.set("xs", Value::list(std::move(xs)));
  EvalContext ctx;
  ctx.params = &params;
  VarMap none;
  parser::Expr e =
      testing::parse_expr("reduce(a = [], x IN $xs | [a]) = reduce(b = [], y IN $xs | [b])");
  auto r = eval(ctx, none, e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Value::boolean(true));
  auto deep = eval(ctx, none, testing::parse_expr("reduce(a = [], x IN $xs | [a])"));
  ASSERT_TRUE(deep);
  EXPECT_EQ(json::to_string(*deep).size(), 2 * 200000 + 2);
}

}  // namespace
}  // namespace quilfen::expr
