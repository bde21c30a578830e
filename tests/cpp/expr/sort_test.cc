/*
 * Pins the sort helpers behind ORDER BY: full stable sorts, their top-k forms and the generic
 * kernel that keeps the first items. Expected results are written out or taken from a full sort of
 * the same input, so a top-k result must equal the front of the sorted list, ties included. Rows
 * carry their input position as an id, which makes stability visible where keys are equal. Random
 * data comes from fixed seeds and is the same on each run.
 */
#include "exec/expr/sort.h"

#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "exec/expr/value_model.h"
#include "expr/value_test_util.h"

namespace quilfen::expr {
namespace {

using testing::J;
using testing::V;

// Each value is followed by a space, hence the trailing space in the expected texts. JSON text
// keeps 1 and 1.0 apart, so the order of values that compare equal can be seen.
std::string texts(const std::vector<Value>& values) {
  std::string out;
  for (const auto& v : values) out += J(v) + " ";
  return out;
}

TEST(SortTest, OrderByMixedList) {
  std::vector<Value> values;
  for (const char* t :
       {"null", "1", "\"a\"", "true", "[1]", R"({"k":1})", "2.5", R"({"__type__":"__NaN__"})",
        R"({"__type__":"__Infinity__"})", R"({"__type__":"__-Infinity__"})", "[]", "false"}) {
    values.push_back(V(t));
  }
  std::vector<Value> asc = values;
  stable_sort_values(asc);
  EXPECT_EQ(texts(asc), R"({"k":1} [] [1] "a" false true {"__type__":"__-Infinity__"} 1 2.5 )"
                        R"({"__type__":"__Infinity__"} {"__type__":"__NaN__"} null )");
  std::vector<Value> desc = values;
  stable_sort_values(desc, SortDirection::Descending);
  EXPECT_EQ(texts(desc), R"(null {"__type__":"__NaN__"} {"__type__":"__Infinity__"} 2.5 1 )"
                         R"({"__type__":"__-Infinity__"} true false "a" [1] [] {"k":1} )");
}

// Descending is not the ascending result reversed: that would give 2.0 before 2, but 2 came first
// in the input and has to stay first. Top-k follows the same rule, and a k beyond the five values
// sorts them all.
TEST(SortTest, EqualKeysKeepInputOrderInBothDirections) {
  std::vector<Value> values = {Value::real(1.0), Value::integer(2), Value::integer(1),
                               Value::real(2.0), Value::real(1.0)};
  std::vector<Value> asc = values;
  stable_sort_values(asc);
  EXPECT_EQ(texts(asc), "1.0 1 1.0 2 2.0 ");
  std::vector<Value> desc = values;
  stable_sort_values(desc, SortDirection::Descending);
  EXPECT_EQ(texts(desc), "2 2.0 1.0 1 1.0 ");
  std::vector<Value> top = values;
  top_k_values(top, 2);
  EXPECT_EQ(texts(top), "1.0 1 ");
  top = values;
  top_k_values(top, 3, SortDirection::Descending);
  EXPECT_EQ(texts(top), "2 2.0 1.0 ");
  top = values;
  top_k_values(top, 0);
  EXPECT_TRUE(top.empty());
  top = values;
  top_k_values(top, 10);
  EXPECT_EQ(texts(top), texts(asc));
}

struct Row {
  std::vector<Value> keys;
  int id;
};

// The span points into the row's own vector, so it must not outlive the row.
std::span<const Value> keys_of(const Row& r) { return r.keys; }

TEST(SortTest, SeveralKeysWithDirections) {
  std::vector<Row> rows = {
      {{V("\"b\""), V("1")}, 0}, {{V("\"a\""), V("1")}, 1}, {{V("\"b\""), V("3")}, 2},
      {{V("\"a\""), V("2")}, 3}, {{V("null"), V("0")}, 4},  {{V("\"b\""), V("3.0")}, 5},
  };
  // The a rows come first, with second key 2 (id 3) before 1 (id 1); then the b rows, where 3 and
  // 3.0 tie and keep input order (ids 2, 5) ahead of 1 (id 0); null is last.
  const SortDirection dirs[] = {SortDirection::Ascending, SortDirection::Descending};
  std::vector<Row> sorted = rows;
  stable_sort_by_keys(sorted, keys_of, dirs);
  std::vector<int> ids;
  for (const auto& r : sorted) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int>{3, 1, 2, 5, 0, 4}));
  std::vector<Row> top = rows;
  // The cut falls between the tied ids 2 and 5, so the earlier row has to be the one kept.
  top_k_by_keys(top, 3, keys_of, dirs);
  ids.clear();
  for (const auto& r : top) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<int>{3, 1, 2}));
}

// Maps of many shapes make order_values only a partial preorder; the sort
// helpers must still sort consistently, and top-k must agree with the sort.
TEST(SortTest, RandomValuesWithIncomparableMaps) {
  const char* pool[] = {
      R"({"a":1})",
      R"({})",
      R"({"__type__":"__Node__","id":1})",
      R"({"__type__":"Date","__sort_key__":"2024-01-02"})",
      R"({"__type__":"Date","__sort_key__":"2024-01-01"})",
      R"({"__type__":"DateTime","__sort_key__":"2024-01-01T00:00:00.000000000"})",
      R"({"__type__":"DateTime","__sort_key__":"2023-01-01T00:00:00.000000000"})",
      R"({"__type__":"__NaN__"})",
      R"({"__type__":"__Infinity__"})",
      R"({"__type__":"__-Infinity__"})",
      R"([{"__type__":"Date","__sort_key__":"2024-01-02"},1])",
      R"([{"a":1},2])",
      R"([{"__type__":"Date","__sort_key__":"2024-01-01"}])",
      "[null]",
      "[1,null]",
      "1",
      "1.0",
      "-5",
      "18446744073709551615",
      "0.5",
      "\"x\"",
      "null",
      "true",
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::vector<Row> rows;
    int n = 1 + static_cast<int>(rng() % 200);
    // Up to 200 rows drawn from a pool of 23 texts give many equal keys, which the stability check
    // below needs.
    for (int i = 0; i < n; ++i) rows.push_back({{V(pool[rng() % std::size(pool)])}, i});
    const SortDirection dir[] = {round % 2 ? SortDirection::Descending : SortDirection::Ascending};
    std::vector<Row> sorted = rows;
    stable_sort_by_keys(sorted, keys_of, dir);
    for (size_t i = 1; i < sorted.size(); ++i) {
      Order o = compare_sort_keys(sorted[i - 1].keys, sorted[i].keys, dir);
      ASSERT_NE(o, Order::Greater);
      if (o == Order::Equal) {
        ASSERT_LT(sorted[i - 1].id, sorted[i].id);
      }
      // Where no map is involved, the ORDER BY order itself agrees.
      std::string a = J(sorted[i - 1].keys[0]), b = J(sorted[i].keys[0]);
      // A brace anywhere in the text also rules out NaN, the infinities and lists that hold maps,
      // as these are written as maps too.
      if (a.find('{') == std::string::npos && b.find('{') == std::string::npos) {
        Order plain = order_values(sorted[i - 1].keys[0], sorted[i].keys[0]);
        // Just the wrong direction is refused; Equal and Incomparable both pass.
        ASSERT_NE(plain, dir[0] == SortDirection::Ascending ? Order::Greater : Order::Less)
            << a << " then " << b;
      }
    }
    // k runs from 0 to n + 1, so an empty result and a k larger than the input both occur.
    size_t k = rng() % (n + 2);
    std::vector<Row> top = rows;
    top_k_by_keys(top, k, keys_of, dir);
    ASSERT_EQ(top.size(), std::min<size_t>(k, rows.size()));
    for (size_t i = 0; i < top.size(); ++i) ASSERT_EQ(top[i].id, sorted[i].id);
  }
}

// The ORDER BY ... LIMIT kernel both pipelines share: on either side of the
// heap's limit, against a full sort, over items that can only be moved.
TEST(KeepFirstSorted, EqualsFullSortTruncatedWithoutCopies) {
  std::mt19937 rng(7);
  for (size_t n : {0, 1, 40, 600}) {
    // The elements are all size_t because a braced list of mixed types would not deduce a type for
    // the loop.
    for (size_t keep : {size_t{0}, size_t{1}, size_t{7}, size_t{256}, size_t{257}, n, n + 3}) {
      std::vector<std::pair<int, size_t>> plain;
      std::vector<std::unique_ptr<std::pair<int, size_t>>> boxed;
      for (size_t i = 0; i < n; ++i) {
        // The position makes every pair distinct, so there is one correct order and the plain
        // std::sort below needs no stability.
        plain.emplace_back(static_cast<int>(rng() % 50), i);  // many ties, broken by position
        // A unique_ptr cannot be copied, so a kernel that copied its items would not compile here.
        boxed.push_back(std::make_unique<std::pair<int, size_t>>(plain.back()));
      }
      std::vector<std::pair<int, size_t>> want = plain;
      std::sort(want.begin(), want.end());
      want.resize(std::min(keep, n));
      keep_first_sorted(plain, keep, std::less<>());
      EXPECT_EQ(plain, want) << n << " keep " << keep;
      // Comparing the pointers themselves would order by address; the pairs they point to are what
      // counts.
      keep_first_sorted(boxed, keep, [](const auto& a, const auto& b) { return *a < *b; });
      ASSERT_EQ(boxed.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(*boxed[i], want[i]);
    }
  }
}

}  // namespace
}  // namespace quilfen::expr
