// Histograms, the value order and the selectivity fractions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "columns/column_set.h"
#include "columns/compare.h"
#include "graph/test_util.h"
#include "histogram/selectivity.h"
#include "json/writer.h"

namespace quilfen {
namespace {

using columns::ColumnSet;
using columns::compare_values;
using testing::J;

// A set of one property "p" holding the given values on rows 0..n-1.
ColumnSet set_of(const std::vector<Value>& values) {
  // The index serves as the id, so row i holds values[i]. A null Value becomes a property that is
  // present with a null, which the column shows as a null row.
  std::vector<columns::Record> recs;
  for (size_t i = 0; i < values.size(); ++i) {
    ValueMap m;
    m.set("p", values[i]);
    recs.emplace_back(i, Value::map(std::move(m)));
  }
  return ColumnSet::build(recs);
}

// Both ends are included: ints(0, 99) gives 100 values.
std::vector<Value> ints(int from, int to) {
  std::vector<Value> v;
  for (int i = from; i <= to; ++i) v.push_back(Value::integer(i));
  return v;
}

std::string text(const Value& v) { return json::to_string(v); }

TEST(CompareValues, Order) {
  using O = std::partial_ordering;
  struct Case {
    std::string_view a, b;
    O want;
  };
  // Integers are compared exactly, with their sign: -1 is below the largest unsigned value, and
  // 2^63 - 1 and 2^63 - 2 stay apart although both round to the same double. Values of different
  // kinds are unordered, and so are null and lists even against themselves, so a caller must not
  // take unordered to mean less or equal.
  const Case cases[] = {
      {"1", "2", O::less},
      {"-1", "18446744073709551615", O::less},
      {"9223372036854775807", "9223372036854775806", O::greater},
      {"2", "2.0", O::equivalent},
      {"2.5", "2", O::greater},
      {"\"ab\"", "\"b\"", O::less},
      {"\"ab\"", "\"a\"", O::greater},
      {"\"\\u00e9\"", "\"z\"", O::greater},  // bytewise: 0xC3 > 'z'
      {"false", "true", O::less},
      {"1", "\"1\"", O::unordered},
      {"null", "null", O::unordered},
      {"[1]", "[1]", O::unordered},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_values(J(c.a), J(c.b)), c.want) << c.a << " " << c.b;
}

TEST(Histogram, BucketsOfTwentyFiveAndOfThree) {
  auto set = set_of(ints(1, 25));
  const auto* h = set.histogram("p");
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(h->buckets.size(), 10u);
  // 25 values over 10 buckets give 25 / 10 = 2 each by integer division. The last bucket takes the
  // remainder as well, 25 - 9 * 2 = 7.
  for (size_t j = 0; j < 9; ++j) EXPECT_EQ(h->buckets[j].count, 2u);
  EXPECT_EQ(text(h->buckets[9].lower), "19");  // positions 18 to 24
  EXPECT_EQ(text(h->buckets[9].upper), "25");
  EXPECT_EQ(h->buckets[9].count, 7u);
  EXPECT_EQ(h->buckets[9].distinct, 7u);
  EXPECT_EQ(h->total, 25u);
  EXPECT_EQ(text(h->min), "1");
  EXPECT_EQ(text(h->max), "25");

  auto small = set_of({J("\"c\""), J("\"a\""), J("\"b\"")});
  const auto* s = small.histogram("p");
  // There are fewer values than ten, so each gets its own bucket, in sorted order rather than in
  // row order.
  ASSERT_EQ(s->buckets.size(), 3u);
  EXPECT_EQ(text(s->buckets[0].lower), "\"a\"");
  EXPECT_EQ(text(s->buckets[2].upper), "\"c\"");
}

TEST(Histogram, MostCommonValuesAndEqFraction) {
  auto set = set_of({J("3"), J("1"), J("2"), J("1"), J("1")});
  const auto* h = set.histogram("p");
  ASSERT_EQ(h->most_common.size(), 3u);
  std::string mcv;
  for (auto& [v, n] : h->most_common) mcv += text(v) + ":" + std::to_string(n) + " ";
  EXPECT_EQ(mcv, "1:3 2:1 3:1 ");
  // 1 is among the most common values, so its exact count is used: 3 of 5 rows.
  EXPECT_DOUBLE_EQ(*histogram::eq_fraction(set, "p", J("1")), 0.6);
  // 2.0 is not the integer 2: it falls in the bucket holding 2 (one value).
  EXPECT_DOUBLE_EQ(*histogram::eq_fraction(set, "p", J("2.0")), 1.0 / 1 / 5);
  // 7 is above the maximum of 3 and lies in no bucket, so the estimate is zero. A name without a
  // histogram gives no estimate at all, which is a different answer.
  EXPECT_DOUBLE_EQ(*histogram::eq_fraction(set, "p", J("7")), 0.0);
  EXPECT_FALSE(histogram::eq_fraction(set, "missing", J("1")));
}

TEST(Histogram, MoreThanEightDistinctKeepsTheEightLargestTiesAscending) {
  // 0 to 11 plus a second 5 and a second 9 make 12 distinct values. The two doubles come first,
  // then the ties from the smallest up, so 7, 8, 10 and 11 do not make the list of eight.
  std::vector<Value> v = ints(0, 11);
  v.push_back(Value::integer(5));
  v.push_back(Value::integer(9));
  auto set = set_of(v);
  const auto* h = set.histogram("p");
  std::string mcv;
  for (auto& [x, n] : h->most_common) mcv += text(x) + ":" + std::to_string(n) + " ";
  EXPECT_EQ(mcv, "5:2 9:2 0:1 1:1 2:1 3:1 4:1 6:1 ");
}

TEST(Histogram, BetweenBucketsIsZero) {
  std::vector<Value> v;
  // Ten values fill ten buckets of one, each with equal bounds. 15 lies between the buckets of 10
  // and 20, and the range from 15 to 45 covers those of 20, 30 and 40 in full, which gives 3 / 10.
  for (int i = 0; i < 100; i += 10) v.push_back(Value::integer(i));
  auto set = set_of(v);
  EXPECT_DOUBLE_EQ(*histogram::eq_fraction(set, "p", J("15")), 0.0);
  EXPECT_DOUBLE_EQ(*histogram::eq_fraction(set, "p", J("-1")), 0.0);
  EXPECT_DOUBLE_EQ(*histogram::range_fraction(set, "p", J("15"), J("45")), 0.3);
  EXPECT_DOUBLE_EQ(*histogram::range_fraction(set, "p", std::nullopt, std::nullopt), 1.0);
}

TEST(Histogram, RangeFractionInterpolatesNumbersAndHalvesStrings) {
  auto set = set_of(ints(0, 99));
  // The first bucket spans 0 to 9 with ten values. Starting at 5 leaves (9 - 5) / 9 of its width,
  // about 4.44 values, and the other nine buckets add 90. The result is an estimate of about
  // 0.944, where an exact count would give 0.95.
  EXPECT_NEAR(*histogram::range_fraction(set, "p", J("5"), std::nullopt), (90 + 10 * 4.0 / 9) / 100,
              1e-12);
  EXPECT_DOUBLE_EQ(*histogram::range_fraction(set, "p", J("\"a\""), std::nullopt), 0.0);

  std::vector<Value> s;
  for (char c = 'a'; c <= 't'; ++c) s.push_back(Value::string(std::string(1, c)));
  auto strs = set_of(s);  // 10 buckets of two: [a,b] [c,d] ...
  // Strings have no width to interpolate, so a partly covered bucket counts half. The range starts
  // inside [a,b], which gives 1, and covers [c,d] fully, which gives 2, so the result is 3 / 20.
  EXPECT_DOUBLE_EQ(*histogram::range_fraction(strs, "p", J("\"b\""), J("\"d\"")),
                   (2 * 0.5 + 2) / 20);
}

TEST(Histogram, NoneForMixedOrAllNullAndStoredAsAbsent) {
  // 1 and 1.5 are both numbers but different kinds, so the column is Mixed and gets no histogram,
  // and with it no range estimate.
  auto set = set_of({J("1"), J("1.5"), J("null")});
  EXPECT_EQ(set.histogram("p"), nullptr);
  EXPECT_FALSE(histogram::range_fraction(set, "p", std::nullopt, std::nullopt));
  auto nulls = set_of({J("null")});
  EXPECT_EQ(nulls.histogram("p"), nullptr);
  EXPECT_FALSE(nulls.histogram_bounds("p"));
}

TEST(Histogram, InfinitiesAndNaNCannotBreakTheSort) {
  // Stored data never holds them; a column set by hand may.
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with everything, itself included, which breaks the strict ordering that
  // std::sort relies on. 2000 rows make a large enough input for such a sort to go wrong.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> xs;
  for (int i = 0; i < 2000; ++i)
    xs.push_back(i % 7 == 0 ? nan : i % 5 == 0 ? inf : i % 3 == 0 ? -inf : i);
  columns::TypedColumn col(columns::TypedColumn::Variant::Float);
  col.resize(xs.size());
  // as_float gives read-only access, and the raw doubles are written straight into the column's
  // storage without going through Value.
  auto& data = const_cast<columns::TypedColumn::FloatData&>(*col.as_float());
  for (size_t i = 0; i < xs.size(); ++i) {
    data.values[i] = xs[i];
    // resize left the rows null, so without this flag the value just written would not count.
    data.present[i] = 1;
  }
  auto h = histogram::build_histogram(col);
  ASSERT_TRUE(h);
  size_t non_nan = 0;
  for (double x : xs) non_nan += !std::isnan(x);
  // NaN rows are left out of the total. 286 of the 2000 indexes are multiples of 7, which leaves
  // 1714.
  EXPECT_EQ(h->total, non_nan);
  EXPECT_TRUE(h->min.is_null());  // -inf
  EXPECT_TRUE(h->max.is_null());  // +inf
  // The infinities form the two largest runs, as nulls.
  EXPECT_TRUE(h->most_common[0].first.is_null());
}

}  // namespace
}  // namespace quilfen
