// Aggregate functions: update and finalisation over plain values.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "exec/read/aggregate_functions.h"
#include "json/reader.h"
#include "json/writer.h"

namespace quilfen::read {
namespace {

using Kind = parser::AggFunc::Kind;

Value J(const char* text) { return *json::parse(text); }

parser::AggFunc func(Kind kind, bool distinct = false) {
  parser::AggFunc f;
  f.kind = kind;
  f.distinct = distinct;
  return f;
}

parser::AggFunc percentile(Kind kind, parser::Expr p) {
  parser::AggFunc f = func(kind);
  f.percentile = std::move(p);
  return f;
}

parser::Expr lit(double d) {
  return parser::Expr::Literal{parser::Literal(parser::Literal::Float{d})};
}

std::expected<Value, std::string> run(const parser::AggFunc& f, const char* inputs_json,
                                      const ValueMap* params = nullptr) {
  AggregateState s;
  DistinctInputs seen;
  Value inputs = J(inputs_json);
  for (const Value& v : inputs.as_list()) {
    if (f.distinct && !seen.first_value(0, v)) continue;
    update_aggregate(s, f.kind, v);
  }
  expr::EvalContext ctx{nullptr, params, nullptr};
  return finalize_aggregate(s, f, ctx);
}

std::string text(const std::expected<Value, std::string>& r) {
  return r ? json::to_string(*r) : "error: " + r.error();
}

TEST(AggregateFunctions, FinalValuesByFunction) {
  struct Case {
    Kind kind;
    bool distinct;
    const char* inputs;
    const char* expected;
  };
  const Case cases[] = {
      {Kind::Count, false, "[null, 1, null]", "1"},
      {Kind::Count, true, "[1, 1.0, 2]", "2"},
      {Kind::Sum, false, "[1, 2]", "3"},
      {Kind::Sum, false, "[1, 2.5]", "3.5"},
      {Kind::Sum, false, "[9223372036854775807, 1]", "9.223372036854776e+18"},
      {Kind::Sum, false, "[-9223372036854775808, -1]", "-9.223372036854776e+18"},
      {Kind::Sum, false, "[18446744073709551615, 1]", "1.8446744073709552e+19"},
      {Kind::Sum, false, "[\"a\", null]", "0"},
      {Kind::Sum, true, "[2, 2.0, 3]", "5"},
      {Kind::Avg, false, "[]", "null"},
      {Kind::Avg, false, "[1, 2]", "1.5"},
      {Kind::Avg, false, "[\"x\", \"y\"]", "null"},
      {Kind::Min, false, "[3, \"a\", 1]", "\"a\""},
      {Kind::Min, false, "[1, 1.0]", "1"},
      {Kind::Max, false, "[1.0, 1]", "1.0"},
      {Kind::Max, false, "[null]", "null"},
      {Kind::Collect, false, "[1, null, \"a\", null]", "[1,\"a\"]"},
      {Kind::Collect, true, "[1, 1.0]", "[1]"},
      {Kind::Collect, false, "[null]", "[]"},
      {Kind::StDev, false, "[5]", "0.0"},
      {Kind::StDevP, false, "[2, 4, 4, 4, 5, 5, 7, 9]", "2.0"},
      {Kind::StDevP, false, "[]", "0.0"},
      {Kind::StDev, true, "[1, 1, 3]", "1.4142135623730951"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(run(func(c.kind, c.distinct), c.inputs)), c.expected)
        << static_cast<int>(c.kind) << " over " << c.inputs;
  }
  auto sd = run(func(Kind::StDev), "[2, 4, 4, 4, 5, 5, 7, 9]");
  ASSERT_TRUE(sd);
  EXPECT_DOUBLE_EQ(sd->as_double(), std::sqrt(32.0 / 7.0));
}

TEST(AggregateFunctions, Percentiles) {
  struct Case {
    Kind kind;
    double p;
    const char* inputs;
    const char* expected;
  };
  const Case cases[] = {
      {Kind::PercentileDisc, 0.5, "[1, 2, 3, 4]", "2.0"},
      {Kind::PercentileDisc, 0.0, "[4, 3, 2, 1]", "1.0"},
      {Kind::PercentileDisc, 1.0, "[1, 2, 3, 4]", "4.0"},
      {Kind::PercentileDisc, 0.5, "[]", "null"},
      {Kind::PercentileCont, 0.5, "[1, 2, 3, 4]", "2.5"},
      {Kind::PercentileCont, 0.25, "[7]", "7.0"},
      {Kind::PercentileCont, 0.9, "[\"a\", 10, null, 0]", "9.0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(run(percentile(c.kind, lit(c.p)), c.inputs)), c.expected)
        << c.p << " over " << c.inputs;
  }
}

TEST(AggregateFunctions, PercentileArgumentErrors) {
  EXPECT_EQ(text(run(percentile(Kind::PercentileDisc, lit(1.5)), "[]")),
            "error: ArgumentError(NumberOutOfRange): percentile must be in [0.0, 1.0]");
  EXPECT_EQ(text(run(percentile(Kind::PercentileCont,
                                parser::Expr::Literal{parser::Literal(parser::Literal::Str{"a"})}),
                     "[1]")),
            "error: percentileCont(): percentile must be a number");
  // Only parameters and literals mean something: no variable is bound.
  EXPECT_EQ(text(run(percentile(Kind::PercentileDisc, parser::Expr::Prop{"n", "p"}), "[1]")),
            "error: unbound variable: n");
  ValueMap params;
  params.set("p", Value::real(0.75));
  EXPECT_EQ(text(run(percentile(Kind::PercentileDisc, parser::Expr::Param{"p"}), "[1, 2, 3, 4]",
                     &params)),
            "3.0");
}

TEST(AggregateFunctions, FinalisingTwiceGivesTheSameValue) {
  AggregateState s;
  parser::AggFunc f = percentile(Kind::PercentileCont, lit(0.5));
  for (int x : {5, 1, 3}) update_aggregate(s, f.kind, Value::integer(x));
  expr::EvalContext ctx;
  EXPECT_EQ(text(finalize_aggregate(s, f, ctx)), "3.0");
  EXPECT_EQ(text(finalize_aggregate(s, f, ctx)), "3.0");
  EXPECT_EQ(s.numbers, (std::vector<double>{5, 1, 3}));
}

// Every group keeps its own keys in the one set: packed pairs, keys past the
// packing (negative integers, ids at or above the bound) and key texts alike.
TEST(AggregateFunctions, DistinctInputsKeepGroupsApart) {
  DistinctInputs seen;
  const Value inputs = J("[1, 1.0, -3, \"a\", [1], 9223372036854775807, null]");
  for (uint64_t group : {0ull, 1ull, 4294967296ull}) {
    size_t fresh = 0;
    for (const Value& v : inputs.as_list()) fresh += seen.first_value(group, v) ? 1 : 0;
    EXPECT_EQ(fresh, 6u) << group;  // 1 and 1.0 are one key
    for (const Value& v : inputs.as_list()) EXPECT_FALSE(seen.first_value(group, v)) << group;
  }
  DistinctInputs coded(10);
  EXPECT_TRUE(coded.first_code(3, 9));
  EXPECT_FALSE(coded.first_code(3, 9));
  EXPECT_TRUE(coded.first_code(4, 9));
  EXPECT_TRUE(coded.first_code(3, 12));  // past the bound: kept per group
  EXPECT_FALSE(coded.first_code(3, 12));
  EXPECT_TRUE(coded.first_code(UINT64_MAX, 1));
  EXPECT_FALSE(coded.first_code(UINT64_MAX, 1));
  uint32_t count = 0;
  EXPECT_EQ(distinct_codes(J("[2, \"x\", 2.0, null, \"x\", 3]").as_list(), count),
            (std::vector<uint32_t>{0, 1, 0, 2, 1, 3}));
  EXPECT_EQ(count, 4u);
}

// Pairs of groups with sets of their own, of later groups packed, and of
// groups past the bits covered ahead, each bound small and large: every
// first_code answer as a set of the pairs gives it.
TEST(AggregateFunctions, DistinctCodesPerGroupMatchASet) {
  struct Case {
    uint64_t bound;
    uint64_t groups;
  };
  const Case cases[] = {{1, 3}, {64, 3000}, {1000, 50}, {uint64_t{1} << 25, 5}};
  for (const Case& c : cases) {
    DistinctInputs seen(c.bound);
    std::set<std::pair<uint64_t, uint64_t>> want;
    std::mt19937_64 rng(c.bound + c.groups);
    for (int i = 0; i < 40000; ++i) {
      const uint64_t group = rng() % c.groups;
      // Codes mostly below the bound, some at either end of it.
      const uint64_t code = i % 7 == 0 ? c.bound - 1 : rng() % c.bound;
      EXPECT_EQ(seen.first_code(group, code), want.emplace(group, code).second)
          << c.bound << " " << group << " " << code;
    }
  }
}

// Groups fed a run of rows at a time (each group once, coming back now and
// then, interleaved throughout), with keys dense, past the bound, wide and
// above the bitmap's reach, and group numbers far apart: every answer as a
// set of the pairs gives it, before and after the pairs move to hashed
// sets.
TEST(AggregateFunctions, DistinctPairsInRunsMatchASet) {
  struct Case {
    uint64_t bound;
    uint64_t groups;
    int run;          // rows per run of one group
    int back_every;   // every so many runs, an earlier group comes back
    uint64_t spread;  // keys drawn below this
  };
  const Case cases[] = {{100, 5000, 8, 0, 100},
                        {100, 500, 30, 3, 150},
                        {DistinctPairs::kWide, 2000, 12, 50, 60000},
                        {DistinctPairs::kWide, 300, 40, 2, uint64_t{1} << 40},
                        {1000, 20, 1, 1, 1000},
                        {64, 4000, 5, 7, 64}};
  for (const Case& c : cases) {
    DistinctPairs seen(c.bound);
    std::set<std::pair<uint64_t, uint64_t>> want;
    std::mt19937_64 rng(c.groups * 31 + c.spread);
    uint64_t next_group = 0;
    for (int runs = 0; runs < 3000; ++runs) {
      uint64_t group = next_group;
      if (c.back_every > 0 && runs % c.back_every == 0 && next_group > 0) {
        group = rng() % next_group;
      } else {
        next_group = (next_group + 1) % c.groups;
      }
      for (int i = 0; i < c.run; ++i) {
        uint64_t key = rng() % c.spread;
        if (i % 11 == 3) key = UINT64_MAX - rng() % 4;  // never covered
        EXPECT_EQ(seen.first(group, key), want.emplace(group, key).second)
            << c.bound << " " << group << " " << key;
      }
    }
    // A group number far past those met.
    EXPECT_TRUE(seen.first(uint64_t{1} << 40, 3));
    EXPECT_FALSE(seen.first(uint64_t{1} << 40, 3));
    const auto earliest = want.lower_bound({0, 0});
    if (earliest != want.end() && earliest->first == 0) {
      EXPECT_FALSE(seen.first(0, earliest->second));
    }
  }
  // The first group met is the largest number.
  DistinctPairs far(10);
  EXPECT_TRUE(far.first(UINT64_MAX, 1));
  EXPECT_TRUE(far.first(0, 1));
  EXPECT_FALSE(far.first(UINT64_MAX, 1));
  EXPECT_FALSE(far.first(0, 1));
}

}  // namespace
}  // namespace quilfen::read
