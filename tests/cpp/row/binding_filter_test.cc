// Accepting the neighbours of a source row as new bindings.
#include <gtest/gtest.h>

#include <memory>

#include "exec/row/binding_filter.h"

namespace quilfen::exec {
namespace {

using row::RowSlot;

std::shared_ptr<const binding::SlotLayout> layout_of(std::initializer_list<const char*> names) {
  auto layout = std::make_shared<binding::SlotLayout>();
  for (const char* n : names) layout->add(n);
  return layout;
}

// The (relationship, node) ids the filter yields, in order.
std::vector<std::pair<uint64_t, uint64_t>> accepted(const row::Row& row,
                                                    std::vector<std::string> unique_rels) {
  RowBindingFilter f{
      {{10, 1}, {11, 2}, {12, 1}, {13, 3}}, 0, &row, std::move(unique_rels), "b", "r"};
  std::vector<std::pair<uint64_t, uint64_t>> out;
  while (auto next = row_binding_filter_next(f)) {
    EXPECT_EQ(next->rel.first, "r");
    EXPECT_EQ(next->dst.first, "b");
    out.emplace_back(std::get<RowSlot::RelId>(next->rel.second.v).id,
                     std::get<RowSlot::NodeId>(next->dst.second.v).id);
  }
  return out;
}

using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(RowBindingFilter, Destination) {
  auto layout = layout_of({"a", "b", "q"});
  row::Row row(layout);
  // Held nowhere, or an empty layout slot: every pair.
  EXPECT_EQ(accepted(row, {}), (Pairs{{10, 1}, {11, 2}, {12, 1}, {13, 3}}));
  row::Row unbound(layout_of({"a"}));
  EXPECT_EQ(accepted(unbound, {}), (Pairs{{10, 1}, {11, 2}, {12, 1}, {13, 3}}));
  // Bound to a node: only the pairs leading to it.
  row.set("b", RowSlot::node(1));
  EXPECT_EQ(accepted(row, {}), (Pairs{{10, 1}, {12, 1}}));
  // Bound to anything else (a value, even null): none.
  row.set("b", RowSlot(Value::null()));
  EXPECT_EQ(accepted(row, {}), Pairs{});
  // An overlay entry decides for a name outside the layout, newest first.
  row::Row overlaid(layout_of({"a"}));
  overlaid.set("b", RowSlot::node(3));
  EXPECT_EQ(accepted(overlaid, {}), (Pairs{{13, 3}}));
}

TEST(RowBindingFilter, RelationshipsStayDistinct) {
  row::Row row(layout_of({"r1", "r2", "b"}));
  row.set("r1", RowSlot::relationship(10));
  row.set("r2", RowSlot::relationships({11, 13}));
  row.set("other", RowSlot::relationship(12));  // not listed: no effect
  EXPECT_EQ(accepted(row, {"r1", "r2"}), (Pairs{{12, 1}}));
  EXPECT_EQ(accepted(row, {"r1"}), (Pairs{{11, 2}, {12, 1}, {13, 3}}));
}

}  // namespace
}  // namespace quilfen::exec
