// Top-k of the column pipeline: rows ordered through ranked dictionary codes
// must come out exactly as a stable sort of the key values themselves
// (compare_sort_keys) followed by SKIP and LIMIT.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <random>

#include "exec/expr/sort.h"
#include "exec/vectorized/top_k.h"

namespace quilfen::vectorized {
namespace {

using Bound = std::optional<std::pair<uint64_t, uint64_t>>;

// One sort key: a dictionary (codes index `values`, which may hold values
// that compare equal under distinct codes, as 1 and 1.0 do).
struct Key {
  std::vector<Value> values;
  std::vector<uint32_t> codes;
  bool ascending = true;
};

std::vector<uint32_t> by_ranks(const std::vector<Key>& keys, size_t n, Bound bound) {
  std::vector<SortKeyDescriptor> descs;
  std::vector<columns::GatheredColumn> columns;
  for (const Key& k : keys) {
    descs.push_back({"p", 0, k.ascending});
    columns.push_back({k.codes, k.values});
  }
  // The first key ranked only as far as the bound keeps rows.
  size_t keep = SIZE_MAX;
  if (bound) keep = std::min<uint64_t>(bound->first, n) + std::min<uint64_t>(bound->second, n);
  return select_top_k(key_table(descs, columns, n, keep), n, bound);
}

// The oracle: every row's key values, stably sorted, skipped and limited.
std::vector<uint32_t> by_values(const std::vector<Key>& keys, size_t n, Bound bound) {
  std::vector<expr::SortDirection> directions;
  for (const Key& k : keys) {
    directions.push_back(k.ascending ? expr::SortDirection::Ascending
                                     : expr::SortDirection::Descending);
  }
  std::vector<std::vector<Value>> rows(n);
  for (size_t r = 0; r < n; ++r) {
    for (const Key& k : keys) rows[r].push_back(k.values[k.codes[r]]);
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return expr::compare_sort_keys(rows[a], rows[b], directions) == expr::Order::Less;
  });
  if (!bound) return order;
  const size_t skip = std::min<uint64_t>(bound->first, n);
  order.erase(order.begin(), order.begin() + skip);
  if (order.size() > bound->second) order.resize(bound->second);
  return order;
}

// Mixed kinds under one key: null, numbers (1 and 1.0 equal), strings,
// booleans and lists, each drawn many times.
std::vector<Value> mixed_dictionary() {
  return {Value(),
          Value::integer(1),
          Value::real(1.0),
          Value::integer(-7),
          Value::real(2.5),
          Value::uint(std::numeric_limits<uint64_t>::max()),
          Value::string("b"),
          Value::string("a"),
          Value::string(""),
          Value::boolean(true),
          Value::boolean(false),
          Value::list({Value::integer(1), Value()}),
          Value::list({})};
}

Key random_key(std::mt19937& rng, std::vector<Value> values, size_t n, bool ascending) {
  Key k{std::move(values), {}, ascending};
  std::uniform_int_distribution<uint32_t> pick(0, static_cast<uint32_t>(k.values.size() - 1));
  for (size_t r = 0; r < n; ++r) k.codes.push_back(pick(rng));
  return k;
}

TEST(ColumnTopKTest, RanksOrderMixedKindsAndNullsLikeTheValues) {
  std::mt19937 rng(7);
  const std::vector<Bound> bounds = {std::nullopt,
                                     Bound{{0, 0}},
                                     Bound{{0, 1}},
                                     Bound{{0, 5}},
                                     Bound{{3, 4}},
                                     Bound{{2, 1000}},
                                     Bound{{0, 2}},
                                     Bound{{1, 1}},
                                     Bound{{1000, 2}},
                                     Bound{{0, UINT64_MAX}},
                                     Bound{{UINT64_MAX, UINT64_MAX}},
                                     Bound{{0, 400}}};
  for (bool asc1 : {true, false}) {
    for (bool asc2 : {true, false}) {
      for (size_t n : {0u, 1u, 37u, 600u}) {
        std::vector<Key> keys = {
            random_key(rng, mixed_dictionary(), n, asc1),
            random_key(rng, {Value::integer(2), Value::real(2.0), Value(), Value::string("x")}, n,
                       asc2)};
        for (const Bound& b : bounds) {
          for (size_t width : {1u, 2u}) {
            std::vector<Key> used(keys.begin(), keys.begin() + width);
            EXPECT_EQ(by_ranks(used, n, b), by_values(used, n, b))
                << "n=" << n << " width=" << width << " asc=" << asc1 << asc2 << " bound="
                << (b ? std::to_string(b->first) + "," + std::to_string(b->second) : "none");
          }
        }
      }
    }
  }
}

// Under a bound only the first values are ranked: values equal to the last
// of them (1 and 1.0) must still tie, the earlier row first, whichever of
// them comes first.
TEST(ColumnTopKTest, BoundedRanksKeepTiesAtTheCut) {
  std::vector<Value> values = {Value::integer(1), Value::real(1.0)};
  for (int i = 2; i < 40; ++i) values.push_back(Value::integer(i));
  for (bool ascending : {true, false}) {
    for (uint32_t first : {0u, 1u}) {
      Key k{values, {}, ascending};
      // Every value once, after the two equal ones in the order given.
      k.codes = {first, 1 - first};
      for (uint32_t c = 2; c < values.size(); ++c) k.codes.push_back(c);
      std::shuffle(k.codes.begin() + 2, k.codes.end(), std::mt19937(first));
      const size_t n = k.codes.size();
      for (const Bound& b : {Bound{{0, 1}}, Bound{{1, 1}}, Bound{{0, 2}}, Bound{{0, 3}}}) {
        EXPECT_EQ(by_ranks({k}, n, b), by_values({k}, n, b)) << ascending << first;
      }
    }
  }
}

TEST(ColumnTopKTest, WideKeysThatDoNotPackCompareRankByRank) {
  // Three keys of about 3000 distinct values each need 36 bits of ranks.
  std::mt19937 rng(11);
  const size_t n = 5000;
  std::vector<Key> keys;
  for (bool asc : {true, false, true}) {
    std::vector<Value> values;
    for (int i = 0; i < 3000; ++i) values.push_back(Value::integer(i % 2 ? i : -i));
    values.push_back(Value());
    keys.push_back(random_key(rng, std::move(values), n, asc));
  }
  for (const Bound& b : {Bound{}, Bound{{0, 10}}, Bound{{100, 300}}, Bound{{10, 4000}}}) {
    EXPECT_EQ(by_ranks(keys, n, b), by_values(keys, n, b));
  }
}

TEST(ColumnTopKTest, DictionariesOfOneNumberKindRankAsTheValuesOrder) {
  // Floats alone (0.0 and -0.0 equal), integers alone (the range's ends),
  // and wide integers beside them (ranked as any values), with and without
  // the cut of a bound.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> small(-50, 50);
  std::vector<Value> floats = {Value::real(0.0), Value::real(-0.0), Value::real(1e300),
                               Value::real(-1e300)};
  std::vector<Value> integers = {Value::integer(INT64_MIN), Value::integer(INT64_MAX),
                                 Value::integer(0)};
  for (int i = 0; i < 400; ++i) {
    floats.push_back(Value::real(small(rng) / 4.0));
    integers.push_back(Value::integer(small(rng) * 1000003));
  }
  std::vector<Value> wide = integers;
  wide.push_back(Value::uint(uint64_t{1} << 63));
  const size_t n = 3000;
  for (const std::vector<Value>* values : {&floats, &integers, &wide}) {
    for (bool asc : {true, false}) {
      const Key k = random_key(rng, *values, n, asc);
      for (const Bound& b : {Bound{}, Bound{{0, 3}}, Bound{{5, 20}}, Bound{{0, 2000}}}) {
        EXPECT_EQ(by_ranks({k}, n, b), by_values({k}, n, b)) << values->size() << asc;
      }
    }
  }
}

TEST(ColumnTopKTest, EqualValuesShareARankAndNullIsLast) {
  const std::vector<Value> values = {Value(), Value::integer(1), Value::real(1.0),
                                     Value::string("z")};
  const std::vector<uint32_t> up = rank_dictionary(values, true);
  EXPECT_EQ(up[1], up[2]);                                    // 1 and 1.0
  EXPECT_LT(up[3], up[1]);                                    // a string before a number
  EXPECT_EQ(up[0], *std::max_element(up.begin(), up.end()));  // null last
  const std::vector<uint32_t> down = rank_dictionary(values, false);
  EXPECT_EQ(down[0], 0u);  // null first when descending
  EXPECT_EQ(down[1], down[2]);
}

}  // namespace
}  // namespace quilfen::vectorized
