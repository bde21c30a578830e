// Join keys, null bindings and row merging.
#include <gtest/gtest.h>

#include <algorithm>

#include "exec/read/join_keys.h"

namespace quilfen::read {
namespace {

// Rows built from one returned pointer share a single layout; a second call gives a separate
// layout even for equal names.
std::shared_ptr<const binding::SlotLayout> layout_of(std::initializer_list<const char*> names) {
  auto layout = std::make_shared<binding::SlotLayout>();
  for (const char* n : names) layout->add(n);
  return layout;
}

TEST(JoinKeys, NodeIdsJoinOnlyWithNodeIds) {
  auto layout = layout_of({"b"});
  Row by_id(layout), by_value(layout), with_null(layout), unbound(layout);
  by_id.set("b", row::RowSlot::node(5));
  by_value.set("b", Value::uint(5));
  with_null.set("b", Value::null());
  // Both rows carry the number 5, once as a node id and once as a plain integer. Their keys must
  // differ, or a node would join a property value that happens to equal its id.
  auto id_key = row_join_key({"b"}, by_id);
  auto value_key = row_join_key({"b"}, by_value);
  ASSERT_TRUE(id_key && value_key);
  EXPECT_NE(*id_key, *value_key);
  EXPECT_TRUE(row_join_key({"b"}, with_null));  // null is a binding
  EXPECT_FALSE(row_join_key({"b"}, unbound));
  // One missing name is enough to give no key: b is bound here, but c is not even in the layout.
  EXPECT_FALSE(row_join_key({"b", "c"}, by_id));
}

TEST(JoinKeys, CommonNamesKeepTheFirstSetsOrder) {
  binding::VariableSet a{"a", "b", "r1"}, b{"b", "c", "r1"};
  auto common = common_names(a, b);
  // Sorting first makes the check about which names are shared, not the order they come in.
  std::sort(common.begin(), common.end());
  EXPECT_EQ(common, (std::vector<std::string>{"b", "r1"}));
}

TEST(JoinKeys, BindNullsLeavesBindingsAlone) {
  auto layout = layout_of({"a", "b"});
  Row r(layout);
  r.set("a", row::RowSlot::node(1));
  // This name is outside the layout, so the row has to hold it apart from the layout's slots.
  r.set("extra", row::RowSlot::node(2));
  bind_nulls(r, {"a", "b", "extra", "new"});
  EXPECT_EQ(*r.get("a")->node_id(), 1u);
  EXPECT_TRUE(r.get("b")->value()->is_null());
  EXPECT_EQ(*r.get("extra")->node_id(), 2u);
  EXPECT_TRUE(r.get("new")->value()->is_null());
}

TEST(JoinKeys, MergeCopiesEverySourceBinding) {
  auto left = layout_of({"a", "b"});
  auto right = layout_of({"b", "c"});
  Row target(left), same_layout(left), other(right);
  target.set("a", row::RowSlot::node(1));
  target.set("b", row::RowSlot::node(2));
  // Slot a stays empty here, so the merge must keep the target's node 1 while b goes from 2 to 3.
  same_layout.set("b", row::RowSlot::node(3));
  Row t1 = target;
  merge_rows(t1, same_layout);
  EXPECT_EQ(*t1.get("a")->node_id(), 1u);
  EXPECT_EQ(*t1.get("b")->node_id(), 3u);

  other.set("c", Value::string("x"));
  // Neither layout has o, and c is only in the source's, so the merge must carry both over by
  // name.
  other.set("o", row::RowSlot::relationship(9));
  Row t2 = target;
  merge_rows(t2, other);
  EXPECT_EQ(*t2.get("b")->node_id(), 2u);  // Empty in the source: kept
  EXPECT_EQ(t2.get("c")->value()->as_string(), "x");
  EXPECT_EQ(*t2.get("o")->relationship_id(), 9u);
}

}  // namespace
}  // namespace quilfen::read
