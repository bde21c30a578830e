// Typed columns and column sets: typing, conversion, encoded gathers and
// applying changed ids from storage.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "columns/column_set.h"
#include "graph_fixture.h"
#include "json/writer.h"

namespace quilfen {
namespace {

using columns::ColumnSet;
using columns::TypedColumn;
using testing::J;
using V = TypedColumn::Variant;

// "absent" stands for a record without the property and becomes nullopt, while "null" becomes a
// null Value that is present. Tests use both to show that a column treats them alike.
std::optional<Value> O(std::string_view json) {
  if (json == "absent") return std::nullopt;
  return J(json);
}

// Every row of a column as JSON text ("-" for a null row).
std::string rows_of(const TypedColumn& c) {
  // Each row adds at least one character, so an empty string here means the first row, and no
  // comma is written before it.
  std::string out;
  for (size_t r = 0; r < c.size(); ++r) {
    if (!out.empty()) out += ",";
    auto v = c.value_at(r);
    out += v ? json::to_string(*v) : "-";
    // is_null and value_at are separate ways to ask the same question and must agree on each row.
    EXPECT_EQ(c.is_null(r), !v.has_value());
  }
  return out;
}

TEST(TypedColumn, FromValuesTyping) {
  struct Case {
    std::vector<std::string_view> values;
    V variant;
    std::string rows;
  };
  // Nulls do not influence the type, so a column of nulls alone has nothing to fix it and becomes
  // Mixed. The two ends of the signed 64-bit range still fit Int, but 18446744073709551615 is 2^64
  // - 1 and does not, so it turns its column Mixed.
  const Case cases[] = {
      {{"1", "-2", "absent", "null"}, V::Int, "1,-2,-,-"},
      {{"1.5", "2.0"}, V::Float, "1.5,2.0"},
      {{"true", "false", "null"}, V::Bool, "true,false,-"},
      {{"\"b\"", "\"a\"", "\"b\""}, V::Str, "\"b\",\"a\",\"b\""},
      // Integers and doubles are different kinds; each keeps its form.
      {{"5", "5.5"}, V::Mixed, "5,5.5"},
      {{"1", "18446744073709551615"}, V::Mixed, "1,18446744073709551615"},
      {{"9223372036854775807", "-9223372036854775808"},
       V::Int,
       "9223372036854775807,-9223372036854775808"},
      {{"[1]", "absent"}, V::Mixed, "[1],-"},
      {{"null", "absent", "null"}, V::Mixed, "-,-,-"},
      {{}, V::Mixed, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::optional<Value>> values;
    for (auto v : c.values) values.push_back(O(v));
    auto col = TypedColumn::from_values(values);
    ASSERT_TRUE(col);
    EXPECT_EQ(col->variant(), c.variant) << c.rows;
    EXPECT_EQ(rows_of(*col), c.rows);
  }
}

TEST(TypedColumn, SetConvertsToMixedOnceAndNeverBack) {
  auto col = *TypedColumn::from_values({O("7"), O("absent"), O("-3")});
  ASSERT_EQ(col.variant(), V::Int);
  // A string does not fit an Int column, so the whole column is converted while the other rows
  // keep their values. The later set of 4 leaves nothing but integers in it, and the type still
  // stays Mixed.
  col.set(1, J("\"x\""));
  EXPECT_EQ(col.variant(), V::Mixed);
  EXPECT_EQ(rows_of(col), "7,\"x\",-3");
  col.set(1, J("4"));
  col.set(2, J("null"));
  EXPECT_EQ(col.variant(), V::Mixed);
  EXPECT_EQ(rows_of(col), "7,4,-");
  // Growing appends null rows, and shrinking cuts rows from the end.
  col.resize(5);
  EXPECT_EQ(rows_of(col), "7,4,-,-,-");
  col.resize(1);
  EXPECT_EQ(rows_of(col), "7");
}

TEST(TypedColumn, DictionaryKeepsUnusedStringsAndCapsItsSize) {
  auto col = *TypedColumn::from_values({O("\"a\""), O("\"b\"")});
  // No row uses "a" after this, yet it keeps its dictionary entry, so intern("a") finds it again
  // at code 0 instead of adding it a second time.
  col.set(0, J("\"b\""));
  EXPECT_EQ(rows_of(col), "\"b\",\"b\"");
  EXPECT_EQ(col.as_str()->dictionary.size(), 2u);
  EXPECT_EQ(col.intern("a"), 0u);
  // A full dictionary refuses a new string and leaves the row alone.
  EXPECT_FALSE(col.set(1, J("\"c\""), 2));
  EXPECT_EQ(rows_of(col), "\"b\",\"b\"");
  // Three distinct strings cannot fit a dictionary of two, so no column comes back at all, rather
  // than one with rows missing.
  EXPECT_FALSE(TypedColumn::from_values({O("\"a\""), O("\"b\""), O("\"c\"")}, 2));
}

std::vector<columns::Record> records(
    std::initializer_list<std::pair<uint64_t, std::string_view>> l) {
  std::vector<columns::Record> out;
  for (auto [id, json] : l) out.emplace_back(id, J(json));
  return out;
}

TEST(ColumnSet, BuildGivesEveryRecordARowAndEveryNameAColumn) {
  // The third record is a list, not a map. It has no properties to offer but still takes row 2, so
  // row numbers keep matching the records. The name "b" occurs with a null alone and still gets a
  // column.
  auto set = ColumnSet::build(records({{3, R"({"a":1})"}, {5, R"({"b":null})"}, {9, "[1]"}}));
  EXPECT_EQ(set.ids(), (std::vector<uint64_t>{3, 5, 9}));
  EXPECT_EQ(set.row_of(9), 2u);
  EXPECT_FALSE(set.row_of(4));
  EXPECT_EQ(rows_of(*set.column("a")), "1,-,-");
  EXPECT_EQ(set.column("b")->variant(), V::Mixed);
  EXPECT_EQ(rows_of(*set.column("b")), "-,-,-");
  // Restricted to one name; a repeated id maps to its last row.
  auto only = ColumnSet::build(records({{1, R"({"a":1,"b":2})"}, {1, R"({"a":3})"}}), "a");
  // Asking for "a" leaves "b" without a column. Both records with id 1 keep their own row, and the
  // lookup gives row 1, the later of them.
  EXPECT_EQ(only.columns().size(), 1u);
  EXPECT_EQ(only.row_of(1), 1u);
}

TEST(ColumnSet, RowsOfConsecutiveIdsAndWhatBreaksTheRun) {
  struct Case {
    std::vector<uint64_t> ids;
    std::vector<std::pair<uint64_t, std::optional<uint32_t>>> rows;
  };
  // While ids run on without a gap, a row can be had by subtraction: with 4, 5, 6, 7, id 7 is row
  // 7 - 4 = 3. The ids just outside and the largest 64-bit value must not pass for members. In the
  // last case 10 - 9 = 1 would point at the row of id 3, so 10 has to give no row.
  const Case cases[] = {
      {{4, 5, 6, 7}, {{3, {}}, {4, 0}, {7, 3}, {8, {}}, {~uint64_t{0}, {}}}},
      {{4, 5, 9, 6}, {{5, 1}, {9, 2}, {6, 3}, {7, {}}}},    // a gap ends the run
      {{4, 5, 6, 5, 7}, {{4, 0}, {5, 3}, {6, 2}, {7, 4}}},  // an id again: its last row
      {{0, 1, 2, 1}, {{0, 0}, {1, 3}, {2, 2}}},
      {{9, 3, 4}, {{9, 0}, {3, 1}, {4, 2}, {10, {}}}},
  };
  for (const Case& c : cases) {
    std::vector<columns::Record> recs;
    for (uint64_t id : c.ids) recs.emplace_back(id, J(R"({"a":1})"));
    auto set = ColumnSet::build(recs);
    for (auto [id, row] : c.rows) EXPECT_EQ(set.row_of(id), row) << id;
  }
}

TEST(ColumnSet, GatherEncodedCodes) {
  auto set = ColumnSet::build(records({{1, R"({"i":7,"f":0.0,"m":1,"s":"x","b":true})"},
                                       {2, R"({"f":-0.0,"m":1.0,"s":"y","b":false})"},
                                       {3, R"({"i":7,"f":0.0,"m":1,"s":"x","b":true})"}}));
  struct Case {
    std::vector<uint64_t> ids;
    std::string name;
    std::vector<uint32_t> codes;
    std::string values;
  };
  // Codes follow first appearance in the request, not in the set: for ids 2, 1, 3 the value false
  // comes first and gets 0, although row 0 holds true. A missing property is a value like the
  // others, so id 2 gives null its own code under "i". A name without a column gives null for each
  // id, and an empty request gives no values.
  const Case cases[] = {
      {{1, 2, 1}, "i", {0, 1, 0}, "[7,null]"},
      {{1, 2, 3}, "f", {0, 1, 0}, "[0.0,-0.0]"},  // bit patterns differ
      {{1, 2, 3}, "m", {0, 1, 0}, "[1,1.0]"},     // JSON texts differ
      {{3, 2, 1, 2}, "s", {0, 1, 0, 1}, "[\"x\",\"y\"]"},
      {{2, 1, 3}, "b", {0, 1, 1}, "[false,true]"},
      {{1, 2, 3}, "none", {0, 0, 0}, "[null]"},
      {{}, "none", {}, "[]"},
      {{}, "i", {}, "[]"},
  };
  for (const Case& c : cases) {
    auto g = set.gather_encoded(c.ids, c.name);
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->codes, c.codes) << c.name;
    EXPECT_EQ(json::to_string(Value::list(g->values)), c.values) << c.name;
  }
  for (const char* name : {"i", "none"}) {
    // Ids 8 and 9 are both unknown and the first one is reported. The same holds for a name that
    // has no column, so the ids are checked there too instead of answering null for them.
    std::vector<uint64_t> ids{1, 8, 9};
    auto g = set.gather_encoded(ids, name);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), graph::GraphError::Kind::NodeNotFound);
    EXPECT_EQ(g.error().id(), 8u);
  }
}

// Integer codes number the values in order of first appearance, whether
// the values span a range narrow enough to be coded by a table or reach the
// ends of the 64-bit range.
TEST(ColumnSet, GatherEncodedIntegersMatchFirstAppearance) {
  // A fixed seed makes each run use the same data, so a failing round can be repeated.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 40; ++round) {
    const bool wide = round % 2 == 1;
    std::vector<columns::Record> recs;
    for (uint64_t id = 1; id <= 300; ++id) {
      if (rng() % 7 == 0) {
        recs.emplace_back(id, J(R"({"other":1})"));
        continue;
      }
      // The cast comes before the subtraction, which would otherwise wrap in unsigned arithmetic.
      // The values lie between -20 and 29, a range narrow enough for a table.
      int64_t x = static_cast<int64_t>(rng() % 50) - 20;
      // The two extremes are 2^64 - 5 apart, which does not fit a signed 64-bit integer, so a span
      // computed with signed arithmetic would overflow.
      if (wide && rng() % 5 == 0) x = rng() % 2 ? INT64_MAX - 1 : INT64_MIN + 3;
      recs.emplace_back(id, J("{\"i\":" + std::to_string(x) + "}"));
    }
    auto set = ColumnSet::build(recs);
    // Guards the test itself: a Mixed column would be encoded in another way and the integer
    // coding would go unchecked.
    ASSERT_EQ(set.column("i")->variant(), V::Int);
    std::vector<uint64_t> ids;
    for (int n = 0; n < 500; ++n) {
      const uint64_t id = 1 + rng() % 300;
      ids.push_back(id);
      if (rng() % 3 == 0) ids.push_back(id);  // a run
    }
    auto g = set.gather_encoded(ids, "i");
    ASSERT_TRUE(g);
    // A plain reference version of the coding: a text not seen before gets the number of distinct
    // values found so far, and try_emplace leaves the code of a known one alone.
    std::map<std::string, uint32_t> seen;
    std::vector<std::string> values;
    for (size_t r = 0; r < ids.size(); ++r) {
      // Records were added for ids 1 to 300 in order, so id n sits at index n - 1. Records without
      // "i" count as "null" and take part in the numbering.
      const auto& props = recs[ids[r] - 1].second;
      const Value* v = props.find("i");
      const std::string text = v ? json::to_string(*v) : "null";
      auto [it, fresh] = seen.try_emplace(text, static_cast<uint32_t>(values.size()));
      if (fresh) values.push_back(text);
      ASSERT_EQ(g->codes[r], it->second) << round << " row " << r;
    }
    ASSERT_EQ(g->values.size(), values.size()) << round;
    for (size_t c = 0; c < values.size(); ++c) EXPECT_EQ(json::to_string(g->values[c]), values[c]);
  }
}

TEST(ColumnSet, CapacityOverflowIsReportedNotWrapped) {
  auto rows = records({{1, "{}"}, {2, "{}"}, {3, "{}"}});
  // The capacity pair is rows, then dictionary strings. Three records overflow two rows and fit
  // three exactly, and further down two different strings overflow a dictionary of one.
  EXPECT_TRUE(ColumnSet::build(rows, std::nullopt, {2, 10}).overflowed());
  EXPECT_FALSE(ColumnSet::build(rows, std::nullopt, {3, 10}).overflowed());
  auto strs = records({{1, R"({"s":"a"})"}, {2, R"({"s":"b"})"}});
  EXPECT_TRUE(ColumnSet::build(strs, std::nullopt, {10, 1}).overflowed());
}

class ColumnSetStorage : public testing::GraphTest {};

TEST_F(ColumnSetStorage, ApplyDirtyRewritesOnlyListedRows) {
  uint64_t a = add(R"({"x":1,"s":"old"})");
  uint64_t b = add(R"({"x":2})");
  uint64_t gone = add(R"({"x":3})");
  // Loaded before the changes below and not tied to the graph's caches, so the set stays at the
  // old state until apply_dirty_nodes is called.
  auto loaded = columns::load_node_properties(store());
  ASSERT_TRUE(loaded);
  auto set = ColumnSet::build(*loaded);
  ASSERT_EQ(set.column("x")->variant(), V::Int);

  update(a, R"({"x":"one"})");  // loses "s", changes type
  remove(gone);
  uint64_t fresh = add(R"({"new":true,"x":4})");
  std::vector<uint64_t> dirty{a, gone, fresh};
  // The list holds one id of each kind. The changed node is rewritten in its row, the deleted one
  // has nothing to read and leaves its row as it was, and the new one is appended as row 3.
  ASSERT_TRUE(set.apply_dirty_nodes(store(), *store().begin_read(), dirty));

  EXPECT_EQ(set.counters().ids_read, 3u);
  EXPECT_EQ(set.ids(), (std::vector<uint64_t>{a, b, gone, fresh}));
  // "one" no longer fits the Int column, so x is converted, and the untouched rows keep their
  // integers.
  EXPECT_EQ(set.column("x")->variant(), V::Mixed);
  EXPECT_EQ(rows_of(*set.column("x")), "\"one\",2,3,4");  // the deleted row stays
  EXPECT_EQ(rows_of(*set.column("s")), "-,-,-,-");
  EXPECT_EQ(set.column("s")->as_str()->dictionary.size(), 1u);  // "old" is kept
  // A name first met while applying gets a Mixed column.
  EXPECT_EQ(set.column("new")->variant(), V::Mixed);
  EXPECT_EQ(rows_of(*set.column("new")), "-,-,-,true");
}

TEST_F(ColumnSetStorage, ChangedIdsAreReadInChunksOf4096) {
  uint64_t id = add(R"({"x":1})");
  auto set = ColumnSet::build(*columns::load_node_properties(store()));
  // One id repeated 10000 times is not merged: each entry counts as read, yet the set still ends
  // with a single row.
  std::vector<uint64_t> dirty(10000, id);
  ASSERT_TRUE(set.apply_dirty_nodes(store(), *store().begin_read(), dirty));
  EXPECT_EQ(set.counters().chunks, 3u);  // 4096, 4096, 1808
  EXPECT_EQ(set.counters().ids_read, 10000u);
  EXPECT_EQ(set.row_count(), 1u);
  // An empty list reads nothing, so the chunk count stays at 3.
  ASSERT_TRUE(set.apply_dirty_nodes(store(), *store().begin_read(), {}));
  EXPECT_EQ(set.counters().chunks, 3u);
}

TEST_F(ColumnSetStorage, EdgeSetAndDirtyEdges) {
  uint64_t a = add("{}"), b = add("{}");
  uint64_t e = add_edge(a, b, R"({"w":1.5})");
  auto set = columns::build_edge_column_set(store(), *store().begin_read());
  ASSERT_TRUE(set) << set.error().to_string();
  EXPECT_EQ(rows_of(*set->column("w")), "1.5");
  uint64_t e2 = add_edge(b, a, R"({"w":2})");
  // No edge has id 999. It is neither an error nor a new row, so the set ends with the two real
  // edges.
  std::vector<uint64_t> dirty{e2, 999};
  ASSERT_TRUE(set->apply_dirty_edges(store(), *store().begin_read(), dirty));
  EXPECT_EQ(set->ids(), (std::vector<uint64_t>{e, e2}));
  // The integer 2 joins a column that held a double and prints as "2", not "2.0", so it was stored
  // in its own form and not turned into a double.
  EXPECT_EQ(rows_of(*set->column("w")), "1.5,2");
}

}  // namespace
}  // namespace quilfen
