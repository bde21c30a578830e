// The access-path, cycle and counting rewrites on planned queries, without
// statistics (the rewrites that need an index or a counter are shown through
// EXPLAIN over stored data in the query case files). Each case runs a chain
// of passes over the planner's plan and compares the rendered result.
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "columns/graph_fixture.h"
#include "plan/optimize/counting.h"
#include "plan/optimize/cycles.h"
#include "plan/optimize/index_selection.h"
#include "plan/optimize/optimize.h"
#include "plan_test_util.h"

namespace quilfen::optimize {
namespace {

using logical::LogicalPlan;
using plan_testing::plan_of;
using Pass = std::function<LogicalPlan(LogicalPlan)>;

const Pass kSelect = [](LogicalPlan p) { return select_indexes(std::move(p), nullptr); };
const Pass kSeek = [](LogicalPlan p) { return hash_join_to_index_seek(std::move(p), nullptr); };
const Pass kGraft = [](LogicalPlan p) { return hash_join_to_expand_chain(std::move(p)); };
const Pass kClose = [](LogicalPlan p) { return close_cycles(std::move(p)); };
const Pass kFuse = [](LogicalPlan p) { return fuse_expand_intersect(std::move(p)); };
const Pass kTriangle = [](LogicalPlan p) { return rewrite_triangle_count(std::move(p)); };
const Pass kPath = [](LogicalPlan p) { return rewrite_path_count(std::move(p)); };
const Pass kGrouped = [](LogicalPlan p) { return rewrite_grouped_degree(std::move(p)); };
const Pass kTopK = [](LogicalPlan p) { return top_k_grouped_degree(std::move(p)); };

struct Case {
  const char* query;
  std::vector<Pass> passes;
  const char* plan;
};

std::string rewritten(const Case& c) {
  LogicalPlan plan = plan_of(c.query);
  for (const Pass& pass : c.passes) plan = pass(std::move(plan));
  return explain::render_plan(plan);
}

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(rewritten(c), c.plan) << c.query;
}

TEST(RewritePasses, IdSeeks) {
  check({
      {"MATCH (n) WHERE id(n) = 42 RETURN n", {kSelect}, "Project [n]\n  NodeByIdSeek n:* id=42\n"},
      {"MATCH (n:P) WHERE 42 = id(n) RETURN n",
       {kSelect},
       "Project [n]\n  NodeByIdSeek n:P id=42\n"},
      {"MATCH (n) WHERE id(n) = $p RETURN n", {kSelect}, "Project [n]\n  NodeByIdSeek n:* id=$p\n"},
      // The function name is matched in any case; another variable's id is
      // no seek.
      {"MATCH (n) WHERE ID(n) = 42 RETURN n", {kSelect}, "Project [n]\n  NodeByIdSeek n:* id=42\n"},
      {"MATCH (n) WHERE id(n) = id(n) RETURN n",
       {kSelect},
       "Project [n]\n  Filter expr = expr\n    LabelScan n:*\n"},
      // Without statistics no property access path is chosen.
      {"MATCH (n:P {age: 30}) RETURN n",
       {kSelect},
       "Project [n]\n  Filter n.age = 30\n    LabelScan n:P\n"},
      // Only a filter directly over the scan counts.
      {"MATCH (n)-->(m) WHERE id(n) = 1 RETURN n",
       {kSelect},
       "Project [n]\n  Filter expr = 1\n    Expand n-[_rel_0_0:*]->m\n      LabelScan n:*\n"},
  });
}

TEST(RewritePasses, CorrelatedIdSeeks) {
  check({
      {"MATCH (a:P), (b) WHERE id(b) = a.friend RETURN b",
       {kSeek},
       "Project [b]\n  CorrelatedIndexSeek id(b:*) = a.friend\n    LabelScan a:P\n"},
      {"MATCH (b:Q), (a) WHERE a.friend = id(b) RETURN b",
       {kSeek},
       "Project [b]\n  CorrelatedIndexSeek id(b:Q) = a.friend\n    LabelScan a:*\n"},
      // The key may not mention the sought variable; a constant key seeks
      // once per row of the other side.
      {"MATCH (a), (b) WHERE id(b) = b.y RETURN b",
       {kSeek},
       "Project [b]\n  Filter expr = b.y\n    HashJoin\n      LabelScan a:*\n"
       "      LabelScan b:*\n"},
      {"MATCH (a), (b) WHERE id(b) = $p RETURN b",
       {kSeek},
       "Project [b]\n  CorrelatedIndexSeek id(b:*) = $p\n    LabelScan a:*\n"},
      // Property seeks need an index, so none without statistics.
      {"MATCH (a:P), (b:P) WHERE b.email = a.email RETURN b",
       {kSeek},
       "Project [b]\n  Filter b.email = a.email\n    HashJoin\n      LabelScan a:P\n"
       "      LabelScan b:P\n"},
  });
}

// The other child binds the sought variable: a seek would rebind it, so the
// join stays.
TEST(RewritePasses, CorrelatedSeekKeepsJoinOnBoundVariable) {
  LogicalPlan plan = plan_of("OPTIONAL MATCH (a)-->(b) MATCH (b:P) RETURN a, b");
  auto& project = plan.get<LogicalPlan::Project>();
  parser::Expr key = parser::Expr::Prop{"a", "x"};
  parser::Expr id = parser::Expr::call("id", {parser::Expr::variable("b")});
  *project.input =
      LogicalPlan::Filter{std::move(*project.input), logical::FilterPredicate::Eq{id, key}};
  std::string before = explain::render_plan(plan);
  EXPECT_NE(before.find("HashJoin"), std::string::npos);
  EXPECT_EQ(explain::render_plan(hash_join_to_index_seek(std::move(plan), nullptr)), before);
}

TEST(RewritePasses, JoinToExpandChain) {
  check({
      {"MATCH (a:A)-[:R]->(b), (b:B)-[:S]->(c) RETURN a, c",
       {kGraft},
       "Project [a, c]\n  Expand b-[_rel_1_0:S]->c\n    Filter b:B\n"
       "      Expand a-[_rel_0_0:R]->b\n        LabelScan a:A\n"},
      // The chain may be either side.
      {"MATCH (b)-[:S]->(c), (a)-[:R]->(b) RETURN a, c",
       {kGraft},
       "Project [a, c]\n  Expand b-[_rel_0_0:S]->c\n    Expand a-[_rel_1_0:R]->b\n"
       "      LabelScan a:*\n"},
      // A variable-length step walks from the bound rows too, its named
      // path's projection with it (the path starts at the step's source).
      {"MATCH (a)-[:R]->(b), (b)-[:S*2]->(c) RETURN a",
       {kGraft},
       "Project [a]\n  Expand b-[_rel_1_0:S*2]->c\n    Expand a-[_rel_0_0:R]->b\n"
       "      LabelScan a:*\n"},
      {"MATCH (a)-[:R]->(b), p = (b)-[:S*1..3]->(c) RETURN p",
       {kGraft},
       "Project [p]\n  Project [_path_1 AS p]\n    Expand b-[_rel_1_0:S*1..3]->c\n"
       "      Expand a-[_rel_0_0:R]->b\n        LabelScan a:*\n"},
      // A second shared variable that the grafted hop ends at: the hop
      // closes on it.
      {"MATCH (a)-[:R]->(b), (a)-[:S]->(b) RETURN a",
       {kGraft, kClose},
       "Project [a]\n  MultiwayJoin (a->[_rel_1_0:S]->b)\n    Expand a-[_rel_0_0:R]->b\n"
       "      LabelScan a:*\n"},
      // A range cannot close: the single hop goes over it instead.
      {"MATCH (a)-[:R]->(b), (a)-[:S*1..2]->(b) RETURN a",
       {kGraft},
       "Project [a]\n  Expand a-[_rel_0_0:R]->b\n    Expand a-[_rel_1_0:S*1..2]->b\n"
       "      LabelScan a:*\n"},
      // A shared relationship, a single hop that extends a path, an optional
      // side: the join stays.
      {"MATCH (a)-[r:R]->(b) MATCH (c)-[r]->(d) RETURN a",
       {kGraft},
       "Project [a]\n  HashJoin\n    Expand a-[r:R]->b\n      LabelScan a:*\n"
       "    Expand c-[r:*]->d\n      LabelScan c:*\n"},
      {"MATCH (a)-[:R]->(b), p = (b)-[:S]->(c) RETURN p",
       {kGraft},
       "Project [p]\n  HashJoin\n    Expand a-[_rel_0_0:R]->b\n      LabelScan a:*\n"
       "    Project [_path_1 AS p]\n      Expand b-[_rel_1_0:S]->c\n        LabelScan b:*\n"},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN a",
       {kGraft},
       "Project [a]\n  HashJoin\n    LabelScan a:*\n    OptionalMatch null_vars=[a, b]\n"
       "      Expand a-[_rel_1_0:*]->b\n        LabelScan a:*\n"},
  });
}

TEST(RewritePasses, CycleClosingAndExpandIntersect) {
  check({
      {"MATCH (a)-[:R]->(b)-[:R]->(a) RETURN a",
       {kClose},
       "Project [a]\n  MultiwayJoin (b->[_rel_0_1:R]->a)\n    Expand a-[_rel_0_0:R]->b\n"
       "      LabelScan a:*\n"},
      {"MATCH (a)-[:R]->(b)-[:R*1..2]->(a) RETURN a",
       {kClose},
       "Project [a]\n  Expand b-[_rel_0_1:R*1..2]->a\n    Expand a-[_rel_0_0:R]->b\n"
       "      LabelScan a:*\n"},
      {"MATCH (a)-[:R]->(b)-[:S]->(c)-[:T]->(a) RETURN a",
       {kClose, kFuse},
       "Project [a]\n  ExpandIntersect (b-[_rel_0_1:S]->c-[_rel_0_2:T]->a)\n"
       "    Expand a-[_rel_0_0:R]->b\n      LabelScan a:*\n"},
      // Filters on the new node move above the fused operator, in order.
      {"MATCH (a)-[:R]->(b)-[:R]->(c:C {x: 1})-[:R]->(a) RETURN a",
       {kClose, kFuse},
       "Project [a]\n  Filter c.x = 1\n    Filter c:C\n"
       "      ExpandIntersect (b-[_rel_0_1:R]->c-[_rel_0_2:R]->a)\n"
       "        Expand a-[_rel_0_0:R]->b\n          LabelScan a:*\n"},
      // An undirected closing relationship or lower hop is not fused.
      {"MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]-(a) RETURN a",
       {kClose, kFuse},
       "Project [a]\n  MultiwayJoin (c-[_rel_0_2:R]-a)\n    Expand b-[_rel_0_1:R]->c\n"
       "      Expand a-[_rel_0_0:R]->b\n        LabelScan a:*\n"},
      // (EXPLAIN draws an undirected Expand with an arrow.)
      {"MATCH (a)-[:R]->(b)-[:R]-(c)-[:R]->(a) RETURN a",
       {kClose, kFuse},
       "Project [a]\n  MultiwayJoin (c->[_rel_0_2:R]->a)\n    Expand b-[_rel_0_1:R]->c\n"
       "      Expand a-[_rel_0_0:R]->b\n        LabelScan a:*\n"},
  });
}

TEST(RewritePasses, CountingShapes) {
  const std::vector<Pass> triangle = {kClose, kTriangle};
  check({
      {"MATCH (a:A)-[:R]->(b)-[:S]->(c:C)-[:T]->(a) RETURN count(*) AS n", triangle,
       "Project [_ret_agg_0 AS n]\n"
       "  TriangleCount (a:A)-[:R]->(b)-[:S]->(c:C)-[:T]->(a) AS _ret_agg_0\n"},
      // A grouping key or a closing hop against the direction keeps the Aggregate.
      {"MATCH (a)-[:R]->(b)-[:R]->(c)<-[:R]-(a) RETURN count(*) AS n", triangle,
       "Project [_ret_agg_0 AS n]\n"
       "  Aggregate group=[] agg=[count(count(*)) AS _ret_agg_0]\n"
       "    MultiwayJoin (c<-[_rel_0_2:R]<-a)\n      Expand b-[_rel_0_1:R]->c\n"
       "        Expand a-[_rel_0_0:R]->b\n          LabelScan a:*\n"},
      {"MATCH (a:A)-[:R]->(b:B {x: 1}) RETURN count(*) AS n",
       {kPath},
       "Project [_ret_agg_0 AS n]\n"
       "  PathCount (v0:A)-[:R]->(v1:B {v1.x = 1}) AS _ret_agg_0\n"},
      {"MATCH (a)-[:R]->(b)-[]->(c:C) WHERE 1 < c.x RETURN count(c) AS n",
       {kPath},
       "Project [_ret_agg_0 AS n]\n"
       "  PathCount (v0)-[:R]->(v1)-[:*]->(v2:C {v2.x > 1}) AS _ret_agg_0\n"},
      // A parameter ends the run; a predicate on an unlabelled vertex too.
      {"MATCH (a)-[:R]->(b:B {x: $p}) RETURN count(*) AS n",
       {kPath},
       "Project [_ret_agg_0 AS n]\n"
       "  Aggregate group=[] agg=[count(count(*)) AS _ret_agg_0]\n    Filter b.x = $p\n"
       "      Filter b:B\n        Expand a-[_rel_0_0:R]->b\n          LabelScan a:*\n"},
      {"MATCH (a)-[:R]->(b {x: 1}) RETURN count(*) AS n",
       {kPath},
       "Project [_ret_agg_0 AS n]\n"
       "  Aggregate group=[] agg=[count(count(*)) AS _ret_agg_0]\n    Filter b.x = 1\n"
       "      Expand a-[_rel_0_0:R]->b\n        LabelScan a:*\n"},
      {"MATCH (p:Person)-[:LIVES_IN]->(c:City) RETURN c.name, count(p) AS n",
       {kGrouped},
       "Project [c.name, _ret_agg_0 AS n]\n"
       "  GroupedDegree (c:Person)-[:LIVES_IN]->(c:City) group=[c.name] count(*) AS _ret_agg_0\n"},
      {"MATCH (p:Person)<-[:LIVES_IN]-(c:City) RETURN c.name, count(p.email) AS n",
       {kGrouped},
       "Project [c.name, _ret_agg_0 AS n]\n"
       "  GroupedDegree (c:City)-[:LIVES_IN]->(c:Person) group=[c.name] count(c.email) AS "
       "_ret_agg_0\n"},
      {"MATCH (p)-[:LIVES_IN]->(c) RETURN c, count(p) AS n",
       {kGrouped},
       "Project [c, _ret_agg_0 AS n]\n"
       "  GroupedDegree (c)-[:LIVES_IN]->(c) group=[c] count(*) AS _ret_agg_0\n"},
      {"MATCH (p)-[:LIVES_IN]->(c) RETURN c.name AS name, count(*) AS n "
       "ORDER BY n DESC LIMIT 3",
       {kGrouped, kTopK},
       "Limit skip=0 count=3\n  Sort [n DESC]\n"
       "    Project [name AS name, _ret_agg_0 AS n]\n"
       "      GroupedDegree (c)-[:LIVES_IN]->(c) group=[c.name] count(*) AS _ret_agg_0 top=3 "
       "DESC\n"},
  });
}

// Index-backed access paths over a graph whose Person nodes hold age and
// size (every stored node property is indexed).
class IndexedRewrites : public testing::GraphTest {
 protected:
  static LogicalPlan over(LogicalPlan input, logical::FilterPredicate p) {
    return LogicalPlan::Filter{std::move(input), std::move(p)};
  }
  static parser::Expr prop(const char* key) { return parser::Expr::Prop{"n", key}; }
  static parser::Expr num(int64_t v) { return parser::Expr::Literal{parser::Literal::Int{v}}; }
  static LogicalPlan scan() { return LogicalPlan::LabelScan{"n", "P"}; }
};

TEST_F(IndexedRewrites, ScansAndRanges) {
  add(R"({"age": 30, "size": 2})", {"P"});
  using F = logical::FilterPredicate;
  struct IndexCase {
    LogicalPlan plan;
    const char* text;
  };
  IndexCase cases[] = {
      {over(scan(), F::Eq{prop("age"), num(30)}), "NodeIndexScan n:P.age = 30\n"},
      {over(scan(), F::Eq{prop("height"), num(3)}), "Filter n.height = 3\n  LabelScan n:P\n"},
      {over(scan(), F::Eq{prop("age"), parser::Expr::Literal{parser::Literal::Null{}}}),
       "Filter n.age = null\n  LabelScan n:P\n"},
      {over(scan(), F::Ne{prop("age"), num(5)}), "Filter n.age <> 5\n  LabelScan n:P\n"},
      {over(scan(), F::Gt{num(5), prop("age")}), "NodeRangeScan n:P.age <5\n"},
      // Any filter of the stack supplies the other bound; one more bound on
      // the same side stays.
      {over(over(over(scan(), F::Gt{prop("age"), num(5)}), F::Le{prop("age"), num(10)}),
            F::Lt{prop("age"), num(8)}),
       "Filter n.age < 8\n  NodeRangeScan n:P.age >5 AND <=10\n"},
      {over(over(over(scan(), F::Gt{prop("age"), num(5)}), F::Gt{prop("height"), num(1)}),
            F::Le{prop("age"), num(10)}),
       "Filter n.height > 1\n  NodeRangeScan n:P.age >5 AND <=10\n"},
      // An equality wins over a range and over an unindexed condition,
      // wherever it stands; the others stay in their order.
      {over(over(over(scan(), F::Gt{prop("height"), num(1)}), F::Gt{prop("age"), num(5)}),
            F::Eq{prop("size"), num(2)}),
       "Filter n.age > 5\n  Filter n.height > 1\n    NodeIndexScan n:P.size = 2\n"},
  };
  for (IndexCase& c : cases) {
    EXPECT_EQ(explain::render_plan(select_indexes(std::move(c.plan), &graph_)), c.text);
  }
}

TEST_F(IndexedRewrites, CorrelatedPropertySeek) {
  for (int i = 0; i < 600; ++i) add(R"({"email": "a@x"})", {"P"});
  add(R"({"email": "a@x"})", {"S"});
  LogicalPlan plan = plan_of("MATCH (a:S), (b:P) WHERE b.email = a.email RETURN b");
  EXPECT_EQ(explain::render_plan(hash_join_to_index_seek(std::move(plan), &graph_)),
            "Project [b]\n  CorrelatedIndexSeek b:P.email = a.email\n    LabelScan a:S\n");
  // As many rows to seek from as the scan reads, and more than a few: the
  // join stays, for its values to key it.
  plan = plan_of("MATCH (a:P), (b:P) WHERE b.email = a.email RETURN b");
  EXPECT_EQ(explain::render_plan(hash_join_to_index_seek(std::move(plan), &graph_))
                .find("CorrelatedIndexSeek"),
            std::string::npos);
  // A key that mentions the sought variable makes no seek.
  plan = plan_of("MATCH (a:P), (b:P) WHERE b.email = b.x + a.x RETURN b");
  EXPECT_NE(
      explain::render_plan(hash_join_to_index_seek(std::move(plan), &graph_)).find("HashJoin"),
      std::string::npos);
}

TEST(RewritePasses, RowPipelineOnlyBuildsNoCountingOrFusion) {
  auto optimized = [](const char* q, bool row_only) {
    return explain::render_plan(optimize(plan_of(q), nullptr, true, row_only));
  };
  const char* triangle = "MATCH (a)-[:R]->(b)-[:R]->(c)-[:R]->(a) RETURN count(*) AS n";
  EXPECT_NE(optimized(triangle, false).find("TriangleCount"), std::string::npos);
  std::string row_only = optimized(triangle, true);
  EXPECT_NE(row_only.find("MultiwayJoin"), std::string::npos);
  EXPECT_EQ(row_only.find("ExpandIntersect"), std::string::npos);
  EXPECT_EQ(row_only.find("Count ("), std::string::npos);
}

}  // namespace
}  // namespace quilfen::optimize
