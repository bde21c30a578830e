// The collapse of the last hop into grouped counts: both counting routes
// (the adjacency snapshot and the stored adjacency) against the row
// pipeline, over one random multigraph with self-loops, parallel
// relationships, two types and a property that is often missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exec/mod/row_pipeline.h"
#include "exec/mod/run_query.h"
#include "exec/vectorized/collapse.h"
#include "exec/vectorized/distinct.h"
#include "graph/graph.h"
#include "graph/snapshots.h"
#include "graph/test_util.h"
#include "json/writer.h"
#include "own_query.h"

namespace quilfen::vectorized {
namespace {

constexpr int kNodes = 120;
constexpr int kEdges = 700;

// A query and the counting route it takes when the snapshot is current /
// stale (none: not checked).
struct Case {
  std::string text;
  std::optional<bool> snapshot_when_current;
  std::optional<bool> snapshot_when_stale;
};

class CollapseTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
  }

  void create_random_graph() {
    std::mt19937 rng(31);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    std::string text = "CREATE ";
    for (int k = 0; k < kNodes; ++k) {
      const char* labels[] = {":P", ":Q", ":P:Q", ""};
      text += "(n" + std::to_string(k) + labels[pick(4)] + " {name: 'n" + std::to_string(k) +
              "', g: " + std::to_string(pick(4)) + ", age: " + std::to_string(pick(50));
      if (pick(3) == 0) text += ", p: " + std::to_string(pick(5));
      text += "}), ";
    }
    for (int e = 0; e < kEdges; ++e) {
      const int a = pick(kNodes);
      // Every tenth relationship is a self-loop.
      const int b = e % 10 == 0 ? a : pick(kNodes);
      text += "(n" + std::to_string(a) + ")-[:" + (pick(3) == 0 ? "L" : "K") + "]->(n" +
              std::to_string(b) + ")";
      text += e + 1 < kEdges ? ", " : "";
    }
    ASSERT_TRUE(testing::run_own(g_, text, exec::Params{}));
  }

  std::string run(const std::string& text, bool row_only,
                  graph::StatementCounters* counters = nullptr) {
    exec::RowPipelineOverride pipeline(row_only);
    const graph::StatementContext ctx(g_, nullptr, counters);
    auto r = exec::run_query(ctx, text, exec::Params{});
    if (!r) return "error: " + r.error().display();
    std::string out;
    for (const auto& record : r->records) out += json::to_string(Value::list(record)) + "\n";
    return out;
  }

  // A write that no query below can see, leaving the snapshot behind.
  void make_snapshot_stale() {
    ASSERT_TRUE(testing::run_own(g_, "CREATE (:Unrelated)", exec::Params{}));
  }

  // The column pipeline gives `expected` on either route, and takes the
  // route the case names.
  void expect_on_both_routes(const Case& c, const std::string& expected) {
    for (bool stale : {false, true}) {
      if (stale) {
        make_snapshot_stale();
      } else {
        ASSERT_TRUE(csr::refresh_if_stale(g_));
      }
      graph::StatementCounters counters;
      EXPECT_EQ(run(c.text, false, &counters), expected) << c.text << (stale ? " (stale)" : "");
      const std::optional<bool> snapshot = stale ? c.snapshot_when_stale : c.snapshot_when_current;
      if (!snapshot) continue;
      EXPECT_EQ(counters.snapshot_collapses.load(), *snapshot ? 1u : 0u)
          << c.text << (stale ? " (stale)" : "");
    }
  }

  graph::Graph g_;
};

TEST_F(CollapseTest, BothRoutesAgreeWithTheRowPipeline) {
  create_random_graph();
  const std::string two = "MATCH (a:P)-[:K]->(b)-[:K]->(c";
  const std::string seed = "MATCH (a:P {name: 'n7'})-[:K]->(b)-[:K]->(c";
  const std::vector<Case> cases = {
      {two + ") RETURN count(c.p)", true, true},
      {two + ") RETURN a.g, count(c) AS n ORDER BY a.g", true, true},
      {two + ") RETURN a.g, count(c.p) AS n ORDER BY a.g", true, true},
      {two + ":Q) RETURN b.g, count(*) AS n ORDER BY b.g", true, true},
      // A candidate set of Q with age > 20, and the second label tested on
      // the snapshot.
      {two + ":Q) WHERE c.age > 20 RETURN a.g, count(c.p) AS n ORDER BY a.g", true, true},
      {two + ":Q:P) WHERE c.age > 20 RETURN a.g, count(*) AS n ORDER BY a.g", true, true},
      // The planner may start from the empty label: no source at all.
      {two + ":Nope) RETURN count(*)", std::nullopt, std::nullopt},
      // A comparison without a label takes every node as a candidate.
      {two + ") WHERE c.age > 20 RETURN a.g, count(*) AS n ORDER BY a.g", true, true},
      // An undirected last hop may meet the relationships the row bound
      // before, in either direction.
      {"MATCH (a:P)-[:K]->(b)-[:K]-(c) RETURN a.g, count(*) AS n ORDER BY a.g", true, std::nullopt},
      {"MATCH (a:P)-[:K]-(b)-[:K]-(c) RETURN a.g, count(*) AS n ORDER BY a.g", true, std::nullopt},
      {"MATCH (a:P)<-[:K]-(b)-[:K|L]-(c:Q) RETURN a.g, count(c.p) AS n ORDER BY a.g", true,
       std::nullopt},
      {"MATCH (a:P)-[:K]-(b)<-[:K]-(c)-[:K]-(d) RETURN a.g, count(d) AS n ORDER BY a.g", true,
       std::nullopt},
      // Type alternatives add up, a type named twice counted once.
      {"MATCH (a:P)-[:K]->(b)-[:K|L]->(c) RETURN a.g, count(*) AS n ORDER BY a.g", true, true},
      {"MATCH (a:P)-[:K]->(b)-[:L|K|L]->(c) RETURN a.g, count(*) AS n ORDER BY a.g", true, true},
      // Relationship uniqueness: self-loops, and the way back over the
      // same relationship.
      {"MATCH (a:P)-[:K]->(b)<-[:K]-(c) RETURN a.g, count(*) AS n ORDER BY a.g", true, true},
      {"MATCH (a:P)<-[:K]-(b)-[:K]->(c:Q) RETURN a.g, count(c.p) AS n ORDER BY a.g", true, true},
      {"MATCH (a:P)-[:K]->(b)-[:K]->(c)-[:K]->(d) RETURN a.g, count(d.p) AS n ORDER BY a.g", true,
       true},
      {"MATCH (a:P)-[:K]->(b)-[:L]->(c) RETURN a.name, count(*) AS n ORDER BY n DESC, a.name "
       "LIMIT 3",
       true, true},
      // A handful of sources waits for no rebuild of a stale snapshot.
      {seed + ") RETURN a.g, count(*) AS n ORDER BY a.g", true, false},
      // Q has more than twice as many members as those sources have
      // relationships: no candidate set, the stored adjacency counts.
      {seed + ":Q) WHERE c.age > 10 RETURN count(c.p)", false, false},
  };
  for (const Case& c : cases) {
    const std::string expected = run(c.text, true);
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << c.text << "\n" << expected;
    expect_on_both_routes(c, expected);
  }
}

// Undirected hops, an optional hop's count and a pattern comprehension's
// size are counted per source, never expanded into rows: the row
// pipeline's expansions make no neighbour lookup, and the answers are the
// row pipeline's (a self-loop matched once by an undirected hop).
TEST_F(CollapseTest, UndirectedAndOptionalCountsAreNotExpanded) {
  create_random_graph();
  // Fewer than 64 sources wait for no rebuild of a stale snapshot: the
  // stored adjacency counts them; a degree filter counts on the snapshot.
  const std::vector<Case> cases = {
      {"MATCH (a:P)-[:K]-(b) RETURN a.g, count(*) AS n ORDER BY a.g", true, false},
      {"MATCH (a:P)-[r:K]-(b:Q) WITH a, count(r) AS d WHERE d > 3 RETURN count(a)", true, false},
      {"MATCH (a:P)-[:K]-(b) RETURN a.name AS a, count(b.p) AS n ORDER BY n DESC, a LIMIT 3", true,
       false},
      {"MATCH (a:P {name: 'n7'})-[:K]-(b) RETURN count(b)", true, false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:L]-() WITH a, r WHERE r IS NULL RETURN count(a)", true,
       false},
      {"MATCH (a:P) OPTIONAL MATCH (a)-[r:L]->() WITH a.g AS g, count(r) AS d WHERE d = 0 "
       "RETURN g, count(*) ORDER BY g",
       true, false},
      {"MATCH (a:P) OPTIONAL MATCH (a)<-[r:L]-(x) WITH a, count(*) AS d RETURN d, count(*) AS n "
       "ORDER BY d",
       true, false},
      {"MATCH (a:P) WHERE size([(a)-[:L]-(x) | x]) = 0 RETURN count(a)", true, true},
      {"MATCH (a:P) WHERE 2 < size([(a)<-[:K]-(x:Q) | x.name]) RETURN a.name ORDER BY a.name", true,
       true},
  };
  for (const Case& c : cases) {
    const std::string expected = run(c.text, true);
    ASSERT_EQ(expected.rfind("error", 0), std::string::npos) << c.text << "\n" << expected;
    expect_on_both_routes(c, expected);
    ASSERT_TRUE(csr::refresh_if_stale(g_));
    graph::StatementCounters counters;
    EXPECT_EQ(run(c.text, false, &counters), expected) << c.text;
    EXPECT_EQ(counters.neighbour_lookups.load(), 0u) << c.text;
  }
}

TEST_F(CollapseTest, GroupsOfTheCounts) {
  // m1 is reached from a1 and a5; t2 has no p; m4 has no U relationship;
  // a1's g 1 and a2's g 1.0 group together.
  ASSERT_TRUE(testing::run_own(g_,
                               "CREATE (a1:S {g: 1})-[:T]->(m1:M)-[:U]->(:X {p: 1}), "
                               "(m1)-[:U]->(t2:X), (:S {g: 1.0})-[:T]->(:M)-[:U]->(t2), "
                               "(:S {g: 2})-[:T]->(:M)-[:U]->(t2), (:S {g: 3})-[:T]->(:M), "
                               "(:S {g: 4})-[:T]->(m1)",
                               exec::Params{}));
  const std::string chain = "MATCH (a:S)-[:T]->(m)-[:U]->(c";
  const std::vector<std::pair<Case, std::string>> cases = {
      {{chain + ") RETURN a.g AS g, count(*) AS n ORDER BY g", true, false},
       "[1,3]\n[2,1]\n[4,2]\n"},
      // A group whose matches lack p counts 0; a source without a match
      // makes no group.
      {{chain + ") RETURN a.g AS g, count(c.p) AS n ORDER BY g", true, false},
       "[1,1]\n[2,0]\n[4,1]\n"},
      {{chain + ") RETURN a.g AS g, count(*) AS n ORDER BY n DESC LIMIT 2", true, false},
       "[1,3]\n[4,2]\n"},
      {{chain + ":Nope) RETURN count(*)", std::nullopt, std::nullopt}, "[0]\n"},
      {{chain + ":Nope) RETURN a.g, count(*)", std::nullopt, std::nullopt}, ""},
  };
  for (const auto& [c, expected] : cases) {
    EXPECT_EQ(run(c.text, true), expected) << c.text;
    expect_on_both_routes(c, expected);
  }
}

TEST(DistinctIdsTest, PositionsOfEveryRow) {
  const std::vector<std::vector<uint64_t>> columns = {
      {},
      {7},
      {9, 3, 9, 4, 3, 3},
      // Spread far apart: sorted rather than tabled.
      {uint64_t{1} << 40, 5, uint64_t{1} << 40, 1u << 20, 5},
  };
  for (const auto& column : columns) {
    const DistinctIds d = distinct_ids(column);
    std::vector<uint64_t> expected = column;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(d.ids, expected);
    ASSERT_EQ(d.positions.size(), column.size());
    for (size_t r = 0; r < column.size(); ++r) EXPECT_EQ(d.ids[d.positions[r]], column[r]);
  }
}

TEST(CollapseSelectionTest, KeepsEveryGroupTiedAtTheCut) {
  struct Case {
    std::vector<uint64_t> counts;
    uint64_t wanted;
    bool descending;
    std::optional<std::vector<size_t>> chosen;
  };
  const std::vector<Case> cases = {
      {{5, 1, 4}, 2, true, std::vector<size_t>{0, 2}},
      {{5, 1, 4}, 2, false, std::vector<size_t>{1, 2}},
      {{3, 5, 3, 1}, 2, true, std::vector<size_t>{0, 1, 2}},
      {{5, 1, 4}, 3, true, std::nullopt},
      {{5, 1, 4}, 0, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read::top_k_with_ties(c.counts, c.wanted, c.descending), c.chosen);
  }
}

}  // namespace
}  // namespace quilfen::vectorized
