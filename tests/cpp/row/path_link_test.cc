// Paths and relationship lists held as shared links: the map or ids they
// stand for, the prefix two of them share, and a chain too long to release
// by recursion.
#include <gtest/gtest.h>

#include "exec/row/entity_maps.h"
#include "exec/row/row_slot.h"

namespace quilfen::row {
namespace {

Value node(uint64_t id) { return node_map(id, Value::map({})); }
Value rel(uint64_t id) { return edge_map(id, id, id + 1, Value::map({})); }

TEST(PathLink, BuildsTheMapOfItsStepsInOrder) {
  PathRef start = path_start(node(0));
  PathRef one = path_step(start, rel(10), node(1));
  PathRef two = path_step(one, rel(11), node(2));
  EXPECT_EQ(two->length, 2u);
  EXPECT_EQ(path_value(*two), path_map({node(0), node(1), node(2)}, {rel(10), rel(11)}));
  EXPECT_EQ(path_value(*start), path_map({node(0)}, {}));
}

TEST(PathLink, PathsShareTheirPrefix) {
  PathRef start = path_start(node(0));
  PathRef one = path_step(start, rel(10), node(1));
  PathRef left = path_step(one, rel(11), node(2));
  PathRef right = path_step(one, rel(12), node(3));
  EXPECT_EQ(left->parent.get(), right->parent.get());
  EXPECT_EQ(one.use_count(), 3);  // this reference and the two steps after it
}

TEST(PathLink, SlotReadsItsPathAsAMapAndKeepsIt) {
  RowSlot slot = RowSlot::path(path_step(path_start(node(0)), rel(10), node(1)));
  ASSERT_NE(slot.path_link(), nullptr);
  const Value* first = slot.value();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(*first, path_map({node(0), node(1)}, {rel(10)}));
  EXPECT_EQ(slot.value(), first);
  RowSlot copy = slot;
  EXPECT_EQ(*copy.value(), *first);
  EXPECT_EQ(RowSlot::node(1).path_link(), nullptr);
}

TEST(PathLink, LongChainIsReleasedWithoutRecursion) {
  PathRef at = path_start(node(0));
  for (uint64_t i = 1; i <= 2'000'000; ++i) at = path_step(std::move(at), Value::null(), Value());
  EXPECT_EQ(at->length, 2'000'000u);
  at.reset();  // would overflow the stack one nested release per link
  SUCCEED();
}

// Id links come compact or wide (every few steps, or for an id past 32
// bits): each reads back the ids it was given, and the link at every
// position is found from any later link, across both forms.
TEST(PathLink, IdLinksReadBackTheirIdsAndEveryPosition) {
  auto rel_id = [](uint64_t i) { return i % 37 == 5 ? (uint64_t{1} << 40) + i : 3 * i; };
  auto node_id = [](uint64_t i) { return i % 53 == 7 ? UINT64_MAX - i : i + 100; };
  std::vector<PathRef> links{path_start(node_id(0))};
  for (uint64_t i = 1; i <= 300; ++i)
    links.push_back(path_step(links.back(), rel_id(i), node_id(i)));
  for (uint64_t i = 0; i < links.size(); ++i) {
    EXPECT_EQ(links[i]->length, i);
    EXPECT_EQ(links[i]->node_id(), node_id(i)) << i;
    if (i > 0) {
      EXPECT_EQ(links[i]->relationship_id(), rel_id(i)) << i;
    }
    EXPECT_FALSE(links[i]->holds_maps());
  }
  for (uint64_t last :
       {uint64_t{0}, uint64_t{15}, uint64_t{16}, uint64_t{17}, uint64_t{255}, uint64_t{300}}) {
    for (uint64_t at = 0; at <= last; ++at) {
      EXPECT_EQ(path_at_length(links[last].get(), at), links[at].get()) << last << " " << at;
    }
    EXPECT_EQ(path_at_length(links[last].get(), last + 1), nullptr);
  }
  // A long chain reads ids and positions just the same.
  PathRef far = links.back();
  for (uint64_t i = 301; i <= 100'000; ++i) far = path_step(std::move(far), rel_id(i), node_id(i));
  for (uint64_t at : {uint64_t{0}, uint64_t{1}, uint64_t{16}, uint64_t{4097}, uint64_t{99'999}}) {
    const PathLink* link = path_at_length(far.get(), at);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->length, at);
    EXPECT_EQ(link->node_id(), node_id(at));
  }
}

TEST(RelLink, ListsShareTheirPrefixAndReadInOrder) {
  RelListRef one = rel_list_step(nullptr, 10);
  RelListRef left = rel_list_step(one, 11), right = rel_list_step(one, 12);
  EXPECT_EQ(left->parent.get(), right->parent.get());
  EXPECT_EQ(rel_list_ids(left.get()), (std::vector<uint64_t>{10, 11}));
  EXPECT_EQ(rel_list_ids(right.get()), (std::vector<uint64_t>{10, 12}));
  EXPECT_TRUE(rel_list_holds(left.get(), 10));
  EXPECT_FALSE(rel_list_holds(left.get(), 12));
  EXPECT_TRUE(rel_list_ids(nullptr).empty());

  // A slot knows its size before laying the list out, and a copy shares
  // the ids once laid out.
  RowSlot slot = RowSlot::rel_list(right);
  ASSERT_NE(slot.relationship_list(), nullptr);
  EXPECT_EQ(slot.relationship_list()->size(), 2u);
  EXPECT_EQ(slot.relationship_list()->ids, nullptr);
  EXPECT_EQ(*slot.relationship_ids(), (std::vector<uint64_t>{10, 12}));
  RowSlot copy = slot;
  EXPECT_EQ(copy.relationship_ids(), slot.relationship_ids());
  EXPECT_EQ(RowSlot::relationships({}).relationship_list()->size(), 0u);
  EXPECT_EQ(RowSlot::relationship(1).relationship_list(), nullptr);
}

// A step's list read from the path it builds: the path's relationships past
// its length at the step's source, read in place, laid out and tested for
// membership (searched when short, through the index when long) alike.
TEST(RelLink, ListReadFromAPathSkipsThePathBeforeItsBase) {
  // A prefix held as maps (a path bound as a value) names no relationship
  // id: its links must not answer for relationship 0 of the walk.
  PathRef path = path_start(Value::null());
  path = path_step(std::move(path), Value::null(), Value::null());
  const uint64_t base = 1;
  for (uint64_t i = 0; i < 100; ++i) path = path_step(std::move(path), i, 1000 + i);
  PathRef shorter = path;
  while (shorter->length > base + 40) shorter = shorter->parent;

  RelListIndex index;
  for (const PathRef& last : {path, shorter, path}) {
    const RowSlot slot = RowSlot::rel_list_of_path(last, base);
    const RowSlot::RelIds& list = *slot.relationship_list();
    const uint64_t n = last->length - base;
    ASSERT_EQ(list.size(), n);
    std::vector<uint64_t> want(n);
    for (uint64_t i = 0; i < n; ++i) want[i] = i;
    EXPECT_EQ(*slot.relationship_ids(), want);
    for (uint64_t rel : {uint64_t{0}, n - 1, n, uint64_t{99}, uint64_t{1000}}) {
      const bool held = rel < n;
      EXPECT_EQ(rel_ids_hold(list, rel), held) << rel;
      EXPECT_EQ(index.holds(list, rel), held) << rel;
    }
  }
  // Past its base only: the first relationships of the path are not in a
  // list that starts after them.
  const RowSlot later = RowSlot::rel_list_of_path(path, base + 50);
  EXPECT_FALSE(index.holds(*later.relationship_list(), 10));
  EXPECT_TRUE(index.holds(*later.relationship_list(), 60));
  EXPECT_EQ(RowSlot::rel_list_of_path(path, path->length).relationship_list()->size(), 0u);
}

TEST(RelLink, LongListIsReleasedWithoutRecursion) {
  RelListRef at;
  for (uint64_t i = 0; i < 2'000'000; ++i) at = rel_list_step(std::move(at), i);
  EXPECT_EQ(at->size, 2'000'000u);
  at.reset();
  SUCCEED();
}

}  // namespace
}  // namespace quilfen::row
