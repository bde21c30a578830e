// Row estimates and the statistics lookups behind them, against small
// databases whose counts are known.
#include <gtest/gtest.h>

#include <limits>

#include "graph/stats/stats_edges.h"
#include "plan/estimate_fixture.h"
#include "plan/optimize/estimate.h"

namespace quilfen {
namespace {

using namespace testing::plans;
using optimize::estimate_rows;
using optimize::LabelBindings;

// Estimates are pinned to this value once a product no longer fits in 64 bits.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A null statistics pointer leaves only fixed guesses. An any-label scan counts as 1000 rows and a
// labelled one as 1, a typed hop multiplies by 10 and an untyped one by 100. The join row is
// therefore 1000 x (1000 x 10) = 10000000. Changing one of these defaults shifts several rows of
// the table at once.
TEST(EstimateRows, WithoutStatistics) {
  const LabelBindings none;
  struct Case {
    const char* name;
    LP plan;
    uint64_t want;
  };
  Case cases[] = {
      {"labelled scan", scan("a", "P"), 1},
      {"any-label scan", scan("a"), 1000},
      {"typed expand", expand(scan("a"), "a", "b", "T"), 10000},
      {"untyped expand", expand(scan("a", "P"), "a", "b", std::nullopt), 100},
      {"unwind twice", unwind(unwind(LP::SingleRow{})), 3},
      {"join multiplies", LP::HashJoin{scan("a"), expand(scan("b"), "b", "c", "T")}, 10000000},
      {"filter keeps", filter(scan("a"), FilterPredicate::Lt{prop("a", "x"), lit(3)}), 1000},
      {"limit does not cap", LP::Limit{scan("a"), 0, 5}, 1000},
      {"index scan", LP::NodeIndexScan{"a", "P", "x", lit(1)}, 2},
      {"range scan", LP::NodeRangeScan{"a", "P", "x", std::nullopt, false, std::nullopt, false}, 3},
  };
  // One EXPECT serves the whole table, so the row's name is streamed to tell which case failed;
  // the loop goes on to the remaining rows.
  for (const Case& c : cases) EXPECT_EQ(estimate_rows(c.plan, nullptr, none), c.want) << c.name;
}

TEST(EstimateRows, SaturatesInsteadOfOverflowing) {
  // 1000 * 100^5 * ... passes 2^64 after a few untyped hops.
  LP plan = scan("a");
  // The ninth hop is the first to leave the range: 1000 x 100^8 = 10^19 still fits under about 1.8
  // x 10^19, and one more factor of 100 does not. The tenth hop then multiplies a value that is
  // already saturated.
  for (int i = 0; i < 10; ++i) plan = expand(std::move(plan), "a", "b", std::nullopt);
  EXPECT_EQ(estimate_rows(plan, nullptr, {}), kMax);
  EXPECT_EQ(estimate_rows(unwind(plan), nullptr, {}), kMax);
  // Both sides are at the maximum. A plain 64-bit multiplication would wrap to 1 here, which would
  // make the largest join look like the cheapest.
  EXPECT_EQ(estimate_rows(LP::HashJoin{plan, plan}, nullptr, {}), kMax);
}

class EstimateStatsTest : public testing::StatsGraphTest {
 protected:
  // Hands out a pointer to the fixture's own graph, so each lookup sees the nodes and
  // relationships added up to that moment.
  optimize::Stats stats() const { return &graph_; }
};

// 500 Person nodes with 1600 KNOWS relationships leaving them, 100 City
// nodes; Person i LIVES_IN City i % 100 for the first 200 persons.
class SocialStatsTest : public EstimateStatsTest {
 protected:
  // The base fixture is prepared first, and nodes are added before relationships because the edge
  // lists are built from the ids that add_nodes returns.
  void SetUp() override {
    EstimateStatsTest::SetUp();
    persons_ = add_nodes(500, {"Person"});
    cities_ = add_nodes(100, {"City"});
    std::vector<std::pair<uint64_t, uint64_t>> knows, lives;
    // 1600 = 3 x 500 + 100, so the first 100 persons get four relationships and the others three.
    // Sources and targets both repeat every 500 steps, so the same pair occurs several times
    // (person 0 to person 1 at i = 0, 500, 1000 and 1500). The expected count of 1600 therefore
    // counts relationships, not distinct pairs.
    for (size_t i = 0; i < 1600; ++i)
      knows.emplace_back(persons_[i % 500], persons_[(i * 7 + 1) % 500]);
    // City c is reached from persons c and c + 100, which gives the average of two incoming
    // relationships per city that later expectations use.
    for (size_t i = 0; i < 200; ++i) lives.emplace_back(persons_[i], cities_[i % 100]);
    add_edges(knows, "KNOWS");
    add_edges(lives, "LIVES_IN");
  }
  // Counts the relationships present at the time of the call, so a test calls it after its edges
  // are in place. It returns void because ASSERT_TRUE leaves the enclosing function without a
  // value.
  void materialize() {
    auto r = stats::materialize_edge_statistics(graph_);
    ASSERT_TRUE(r) << r.error().to_string();
  }
  std::vector<uint64_t> persons_, cities_;
};

// Runs without materialize(), so only the plain counters are available. An unknown label or type
// counts as 0, while a null statistics pointer gives no answer at all; callers can tell the two
// apart.
TEST_F(SocialStatsTest, CountersAndTypeAverages) {
  EXPECT_EQ(optimize::label_count(stats(), "Person"), 500u);
  EXPECT_EQ(optimize::label_count(stats(), "Nobody"), 0u);
  EXPECT_EQ(optimize::type_edge_count(stats(), "KNOWS"), 1600u);
  EXPECT_EQ(optimize::type_edge_count(stats(), "NONE"), 0u);
  EXPECT_EQ(optimize::node_count(stats()), 600u);
  EXPECT_EQ(optimize::label_count(nullptr, "Person"), std::nullopt);

  // No edge statistics: the type's average over all node ids, rounded up.
  EXPECT_EQ(estimate_rows(scan("a", "Person"), stats(), {}), 500u);
  // The divisor is all 600 nodes, cities included: 1600 / 600 = 2.67, rounded up to 3. Dividing by
  // the 500 persons would give 4, and that needs the per-label statistics.
  EXPECT_EQ(estimate_rows(expand(scan("a", "Person"), "a", "b", "KNOWS"), stats(), {}),
            500u * 3);  // ceil(1600 / 600)
  // The any-label scan keeps its default of 1000 even though the graph is known to hold 600 nodes.
  // The hop factor is 200 / 600, rounded up to 1.
  EXPECT_EQ(estimate_rows(expand(scan("a"), "a", "b", "LIVES_IN"), stats(), {}), 1000u * 1);
  EXPECT_EQ(optimize::label_expand_ratio(stats(), "Person", "KNOWS", false), std::nullopt);
}

TEST_F(SocialStatsTest, PerLabelRatiosFromEdgeStatistics) {
  materialize();
  // The ratio is relationships per node of the given label, 3.2 here, and is not rounded; rounding
  // up happens only when a row estimate is made from it.
  EXPECT_EQ(optimize::label_expand_ratio(stats(), "Person", "KNOWS", false), 1600.0 / 500);
  EXPECT_EQ(optimize::label_expand_ratio(stats(), "City", "LIVES_IN", true), 200.0 / 100);
  // Cities have no outgoing LIVES_IN. A combination that was not counted yields no ratio instead
  // of 0.
  EXPECT_EQ(optimize::label_expand_ratio(stats(), "City", "LIVES_IN", false), std::nullopt);
  EXPECT_EQ(optimize::label_expand_ratio(stats(), "Person", "NONE", false), std::nullopt);
  // 500 x ceil(1600 / 500).
  EXPECT_EQ(estimate_rows(expand(scan("a", "Person"), "a", "b", "KNOWS"), stats(), {}), 2000u);
  // The source label may come from the bindings instead of the scan.
  LabelBindings bindings{{"a", {"Person"}}};
  // The unlabelled scan still contributes 1000 rows; the binding only supplies the label for the
  // hop factor, so 1000 x 4.
  EXPECT_EQ(estimate_rows(expand(scan("a"), "a", "b", "KNOWS"), stats(), bindings), 4000u);
  // Incoming from City: 100 x 2.
  EXPECT_EQ(estimate_rows(expand(scan("c", "City"), "c", "p", "LIVES_IN", true), stats(), {}),
            200u);

  // The result is a ratio in spite of the function's name: the 200 matching relationships are
  // divided by the nodes of the first label. Seen from Person that is 0.4, and seen from City over
  // the same relationships it is 2.
  EXPECT_EQ(optimize::label_pair_edge_count(stats(), "Person", "LIVES_IN", "City", false),
            200.0 / 500);
  EXPECT_EQ(optimize::label_pair_edge_count(stats(), "City", "LIVES_IN", "Person", true),
            200.0 / 100);
  EXPECT_EQ(optimize::label_pair_edge_count(stats(), "City", "LIVES_IN", "Person", false),
            std::nullopt);

  // b:City over a LIVES_IN hop from Person: pair ratio / expand ratio =
  // (200/500) / (200/500) = 1; b:Person there has no relationships:
  // selectivity 0, estimate 1.
  LP hop = expand(scan("a", "Person"), "a", "b", "LIVES_IN");
  // The hop gives 500 x ceil(0.4) = 500 rows, which a selectivity of 1 leaves unchanged.
  EXPECT_EQ(estimate_rows(filter(hop, FilterPredicate::HasLabel{"b", "City"}), stats(), {}), 500u);
  EXPECT_EQ(estimate_rows(filter(hop, FilterPredicate::HasLabel{"b", "Person"}), stats(), {}), 1u);

  EXPECT_EQ(optimize::label_pair_exists(stats(), "Person", "LIVES_IN", "City"),
            optimize::PairAnswer::Yes);
  EXPECT_EQ(optimize::label_pair_exists(stats(), "City", "LIVES_IN", "Person"),
            optimize::PairAnswer::No);
  // An unknown label leaves the question open, while two known labels without a relationship
  // between them get a definite No.
  EXPECT_EQ(optimize::label_pair_exists(stats(), "Nobody", "LIVES_IN", "City"),
            optimize::PairAnswer::Undecided);
}

TEST_F(SocialStatsTest, MultiwayJoinClosingSelectivity) {
  materialize();
  // (a:Person)-[:KNOWS]->(b) closing a-[:LIVES_IN]->(c:City): 200/500 per
  // person over 100 cities.
  LP in = LP::HashJoin{expand(scan("a", "Person"), "a", "b", "KNOWS"), scan("c", "City")};
  LP::MultiwayJoin j;
  j.input = in;
  j.closing_src_var = "a";
  j.closing_dst_var = "c";
  j.closing_rel_type = "LIVES_IN";
  j.closing_rel_var = "r";
  // 500 persons x ceil(3.2) = 2000 rows, times 100 cities. Closing the cycle keeps 0.4 / 100 =
  // 0.004 of them, hence the 800 below.
  EXPECT_EQ(estimate_rows(in, stats(), {}), 200000u);
  // 0.4 / 100 of the input, give or take the rounding up.
  EXPECT_NEAR(static_cast<double>(estimate_rows(LP(j), stats(), {})), 800.0, 1.0);
}

TEST_F(EstimateStatsTest, EdgeStatisticsToleratePartialGrowth) {
  auto as = add_nodes(10, {"A"});
  std::vector<std::pair<uint64_t, uint64_t>> ten;
  for (size_t i = 0; i < 10; ++i) ten.emplace_back(as[i], as[(i + 1) % 10]);
  // The same ring of ten relationships is added ten times over, so each node has ten outgoing
  // ones.
  for (int i = 0; i < 10; ++i) add_edges(ten, "T");  // 100
  ASSERT_TRUE(stats::materialize_edge_statistics(graph_));
  // A lambda, because the ratio has to be looked up again after each change to the graph.
  auto ratio = [&] { return optimize::label_expand_ratio(stats(), "A", "T", false); };
  EXPECT_EQ(ratio(), 10.0);
  for (int i = 0; i < 10; ++i) add_edges(ten, "T");  // 200: twice the build count
  // Growth to exactly twice the built count is still accepted, and the ratio stays as built: 100 /
  // 10, not the live 200 / 10.
  EXPECT_EQ(ratio(), 10.0);
  // label_pair_exists takes only exactly current statistics: it probes.
  EXPECT_EQ(optimize::label_pair_exists(stats(), "A", "T", "A"), optimize::PairAnswer::Yes);
  add_edges({{as[0], as[1]}}, "T");  // 201
  // One relationship past the doubling and the old statistics give no answer until they are built
  // again.
  EXPECT_EQ(ratio(), std::nullopt);
  ASSERT_TRUE(stats::materialize_edge_statistics(graph_));
  // 201 / 10. A missing ratio becomes 0 and fails the comparison instead of being dereferenced.
  EXPECT_DOUBLE_EQ(ratio().value_or(0), 20.1);
}

TEST_F(EstimateStatsTest, EdgeStatisticsCountEveryLabelOfBothEnds) {
  auto ab = add_nodes(1, {"A", "B"});
  auto c = add_nodes(1, {"C"});
  auto bare = add_nodes(1, {});
  add_edges({{ab[0], c[0]}, {ab[0], bare[0]}, {bare[0], c[0]}}, "T");
  // Built directly rather than through materialize_edge_statistics, so the result can be
  // inspected; the 7 is an arbitrary version that must come back unchanged.
  auto s = stats::build_edge_statistics(*graph_.store, *graph_.store->begin_read(), 7);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->data_version, 7u);
  ASSERT_EQ(s->type_counts.size(), 1u);
  EXPECT_EQ(s->type_counts.begin()->second, 3u);
  // Reading the first entry is valid because the size was asserted to be 1 above.
  uint32_t t = s->type_counts.begin()->first;
  auto txn = graph_.store->begin_read();
  ASSERT_TRUE(txn);
  auto id = [&](std::string_view l) { return **graph_.store->label_id(*txn, l); };
  // Both relationships leaving the two-label node count once for A and once for B, including the
  // one that ends at the node without labels.
  EXPECT_EQ(s->outgoing.at(stats::label_type_key(id("A"), t)), 2u);
  EXPECT_EQ(s->outgoing.at(stats::label_type_key(id("B"), t)), 2u);
  EXPECT_EQ(s->incoming.at(stats::label_type_key(id("C"), t)), 2u);
  // A pair needs a label at both ends. Only the relationship from the A and B node to C qualifies,
  // and it yields one entry per source label.
  EXPECT_EQ(s->pairs.size(), 2u);
  EXPECT_EQ(s->pairs.at({id("A"), t, id("C")}), 1u);
  EXPECT_EQ(s->pairs.at({id("B"), t, id("C")}), 1u);
}

// Ages 0..99, one node each: ten buckets of ten values.
class HistogramEstimateTest : public EstimateStatsTest {
 protected:
  void SetUp() override {
    EstimateStatsTest::SetUp();
    add_nodes(100, {"P"}, [](size_t i) {
      ValueMap m;
      m.set("age", Value::integer(static_cast<int64_t>(i)));
      return Value::map(std::move(m));
    });
  }
  // An empty result means that no selectivity can be given, which is different from a selectivity
  // of 0.
  std::optional<double> sel(FilterPredicate p) {
    return optimize::predicate_selectivity(stats(), p);
  }
};

TEST_F(HistogramEstimateTest, NoColumnsNoSelectivity) {
  EXPECT_EQ(sel(FilterPredicate::Eq{prop("n", "age"), lit(5)}), std::nullopt);
  LP f = filter(scan("n", "P"), FilterPredicate::Lt{prop("n", "age"), lit(30)});
  // Without a selectivity the filter passes the scan's 100 rows through unchanged.
  EXPECT_EQ(estimate_rows(f, stats(), {}), 100u);
}

TEST_F(HistogramEstimateTest, ComparisonsInBothOperandOrders) {
  // The selectivities come from the node columns, which hold nothing usable until this refresh;
  // the test above shows the state before it.
  ASSERT_TRUE(graph_.node_columns->refresh(*graph_.store));
  // An empty want marks predicates that get no selectivity, such as a parameter, a comparison of
  // two properties or an unknown property.
  struct Case {
    const char* name;
    FilterPredicate p;
    std::optional<double> want;
  };
  // Below 30: buckets 0..2 whole, bucket [30, 39] by (30 - 30) / 9.
  // Above 30: bucket [30, 39] whole and the six above it.
  Case cases[] = {
      {"n.age < 30", FilterPredicate::Lt{prop("n", "age"), lit(30)}, 0.3},
      {"30 > n.age", FilterPredicate::Gt{lit(30), prop("n", "age")}, 0.3},
      {"n.age <= 30", FilterPredicate::Le{prop("n", "age"), lit(30)}, 0.3},
      {"30 >= n.age", FilterPredicate::Ge{lit(30), prop("n", "age")}, 0.3},
      {"n.age > 30", FilterPredicate::Gt{prop("n", "age"), lit(30)}, 0.7},
      {"30 < n.age", FilterPredicate::Lt{lit(30), prop("n", "age")}, 0.7},
      {"n.age >= 30", FilterPredicate::Ge{prop("n", "age"), lit(30)}, 0.7},
      {"30 <= n.age", FilterPredicate::Le{lit(30), prop("n", "age")}, 0.7},
      {"n.age = 50", FilterPredicate::Eq{prop("n", "age"), lit(50)}, 0.01},
      {"50 = n.age", FilterPredicate::Eq{lit(50), prop("n", "age")}, 0.01},
      {"n.age <> 50", FilterPredicate::Ne{prop("n", "age"), lit(50)}, 0.99},
      {"n.age = 500", FilterPredicate::Eq{prop("n", "age"), lit(500)}, 0.0},
      {"n.age <> 500", FilterPredicate::Ne{prop("n", "age"), lit(500)}, 1.0},
      {"n.other = 1", FilterPredicate::Eq{prop("n", "other"), lit(1)}, std::nullopt},
      {"n.age = $p", FilterPredicate::Eq{prop("n", "age"), parser::Expr::Param{"p"}}, std::nullopt},
      {"n.age = m.age", FilterPredicate::Eq{prop("n", "age"), prop("m", "age")}, std::nullopt},
      {"n:P", FilterPredicate::HasLabel{"n", "P"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<double> got = sel(c.p);
    // Must be fatal: it ensures that want holds a value wherever got does, before both are
    // dereferenced below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-12) << c.name;
    }
  }
  // Applied to the scan of 100: ceil(0.3 x 100); selectivity 0 still 1.
  LP below = filter(scan("n", "P"), FilterPredicate::Gt{lit(30), prop("n", "age")});
  EXPECT_EQ(estimate_rows(below, stats(), {}), 30u);
  LP none = filter(scan("n", "P"), FilterPredicate::Eq{prop("n", "age"), lit(500)});
  EXPECT_EQ(estimate_rows(none, stats(), {}), 1u);
  // Without statistics the labelled scan is 1 row and the filter keeps it.
  EXPECT_EQ(estimate_rows(below, nullptr, {}), 1u);
}

TEST(PlanVariableLabel, ScansThroughInputsAndJoins) {
  LP left = expand(scan("a", "A"), "a", "b", "T");
  LP right = LP::NodeIndexScan{"c", "C", "x", lit(1)};
  LP join = LP::Filter{LP::HashJoin{left, right}, FilterPredicate::HasLabel{"b", "B"}};
  // The search passes through the filter, into the left side of the join and down the expand to
  // the scan that labels a.
  EXPECT_EQ(optimize::plan_variable_label(join, "a"), "A");
  EXPECT_EQ(optimize::plan_variable_label(join, "c"), "C");
  // Filters are not consulted; the bindings are.
  EXPECT_EQ(optimize::plan_variable_label(join, "b"), std::nullopt);
  // When the bindings list several labels, the first is returned.
  EXPECT_EQ(optimize::variable_label(join, "b", {{"b", {"B", "X"}}}), "B");
  LP::CorrelatedIndexSeek seek{left, "d", "D", std::nullopt, lit(1)};
  // The seek's input does contain a:A, but the search does not descend into this operator.
  EXPECT_EQ(optimize::plan_variable_label(LP(seek), "a"), std::nullopt);
}

}  // namespace
}  // namespace quilfen
