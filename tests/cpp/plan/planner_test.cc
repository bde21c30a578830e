// The planner's trees, rendered as EXPLAIN text before any optimization,
// plus the fields the text does not show.
#include <gtest/gtest.h>

#include "plan/logical/slots.h"
#include "plan_test_util.h"

namespace quilfen::logical {
namespace {

using plan_testing::plan_of;
using plan_testing::plan_text;

// The expected text is the EXPLAIN rendering, or "error: " and the planner's message when planning
// fails.
struct PlanCase {
  const char* query;
  const char* plan;
};

// Rows start at the leaves, so each text is read from the innermost line up. The first case scans
// Person, expands, filters, aggregates, projects, sorts and limits. The aggregate writes to the
// made-up column _ret_agg_0, and the Project renames it to c before the Sort reads c.
TEST(Planner, Shapes) {
  // SKIP without LIMIT gets the largest 64-bit count, 18446744073709551615, so nothing is cut off
  // at the end. An aggregate found only in ORDER BY is carried through the Project as _ord_agg_0,
  // because the Sort above can read only what the Project passes on. The WHERE of a WITH that has
  // SKIP or LIMIT stands above the Limit: filtering x > 0 below it would change which two rows
  // SKIP 1 LIMIT 2 lets through.
  const PlanCase cases[] = {
      {"MATCH (a:Person)-[:KNOWS]->(b) WHERE b.age > 30 "
       "RETURN a.name, count(b) AS c ORDER BY c DESC LIMIT 10",
       "Limit skip=0 count=10\n"
       "  Sort [c DESC]\n"
       "    Project [a.name, _ret_agg_0 AS c]\n"
       "      Aggregate group=[a.name] agg=[count(b) AS _ret_agg_0]\n"
       "        Filter b.age > 30\n"
       "          Expand a-[_rel_0_0:KNOWS]->b\n"
       "            LabelScan a:Person\n"},
      {"MATCH (a), (b) RETURN a",
       "Project [a]\n"
       "  HashJoin\n"
       "    LabelScan a:*\n"
       "    LabelScan b:*\n"},
      // A second MATCH joins to the right of everything before it.
      {"MATCH (a), (b) MATCH (c) RETURN c",
       "Project [c]\n"
       "  HashJoin\n"
       "    HashJoin\n"
       "      LabelScan a:*\n"
       "      LabelScan b:*\n"
       "    LabelScan c:*\n"},
      {"MATCH ()-->(), ()<--() RETURN 1",
       "Project [1]\n"
       "  HashJoin\n"
       "    Expand _seed_0-[_rel_0_0:*]->_target_0_0\n"
       "      LabelScan _seed_0:*\n"
       "    Expand _seed_1<-[_rel_1_0:*]-_target_1_0\n"
       "      LabelScan _seed_1:*\n"},
      // (An unnamed step of exactly one relationship would be the single hop.)
      {"MATCH (a)-[*]->(b), (c)-[:T*2..]-(d), (e)-[r*1..1]->(f), (g)-[*2..5]->(h) RETURN a",
       "Project [a]\n"
       "  HashJoin\n"
       "    HashJoin\n"
       "      HashJoin\n"
       "        Expand a-[_rel_0_0:**1..]->b\n"
       "          LabelScan a:*\n"
       "        Expand c-[_rel_1_0:T*2..]->d\n"
       "          LabelScan c:*\n"
       "      Expand e-[r:**1]->f\n"
       "        LabelScan e:*\n"
       "    Expand g-[_rel_3_0:**2..5]->h\n"
       "      LabelScan g:*\n"},
      // Labels after the first and property maps become filters: the first
      // node's, then per step the relationship's, the target's labels, the
      // target's properties (map entries in key order).
      {"MATCH (a:A:B {y: 2, x: 1})-[r:T {w: 3}]->(b:C:D {z: $p}) RETURN a",
       "Project [a]\n"
       "  Filter b.z = $p\n"
       "    Filter b:D\n"
       "      Filter b:C\n"
       "        Filter r.w = 3\n"
       "          Expand a-[r:T]->b\n"
       "            Filter a.y = 2\n"
       "              Filter a.x = 1\n"
       "                Filter a:B\n"
       "                  LabelScan a:A\n"},
      {"MATCH p = (a) RETURN p",
       "Project [p]\n"
       "  Project [expr AS p]\n"
       "    LabelScan a:*\n"},
      {"MATCH p = (a)-->(b) RETURN p",
       "Project [p]\n"
       "  Project [_path_0 AS p]\n"
       "    Expand a-[_rel_0_0:*]->b\n"
       "      LabelScan a:*\n"},
      {"MATCH p = (a)-->() RETURN p",
       "Project [p]\n"
       "  Project [_path_0 AS p]\n"
       "    Expand a-[_rel_0_0:*]->_target_0_0\n"
       "      LabelScan a:*\n"},
      {"MATCH (n) RETURN count(*) AS c ORDER BY count(*)",
       "Sort [c ASC]\n"
       "  Project [_ret_agg_0 AS c]\n"
       "    Aggregate group=[] agg=[count(count(*)) AS _ret_agg_0]\n"
       "      LabelScan n:*\n"},
      {"MATCH (n) RETURN n.x, count(*) ORDER BY max(n.y)",
       "Sort [_ord_agg_0 ASC]\n"
       "  Project [n.x, _ret_agg_0 AS count(*), _ord_agg_0 AS _ord_agg_0]\n"
       "    Aggregate group=[n.x] agg=[count(count(*)) AS _ret_agg_0, max(n.y) AS _ord_agg_0]\n"
       "      LabelScan n:*\n"},
      // An ORDER BY aggregate equal to an item's reuses its column.
      {"MATCH (n) RETURN count(*) + 1 AS c, sum(n.x) ORDER BY count(*), sum(n.x)",
       "Sort [_ret_agg_0 ASC, sum(n.x) ASC]\n"
       "  Project [expr AS c, _ret_agg_1 AS sum(n.x), _ret_agg_0 AS _ret_agg_0]\n"
       "    Aggregate group=[] agg=[count(count(*)) AS _ret_agg_0, sum(n.x) AS _ret_agg_1]\n"
       "      LabelScan n:*\n"},
      {"MATCH (a) WITH a WHERE a.x > 1 RETURN a",
       "Project [a]\n"
       "  Project [a] [barrier]\n"
       "    Filter a.x > 1\n"
       "      Project [a]\n"
       "        LabelScan a:*\n"},
      {"MATCH (a) WITH DISTINCT a.x AS x ORDER BY x SKIP 1 LIMIT 2 WHERE x > 0 RETURN x",
       "Project [x]\n"
       "  Filter x > 0\n"
       "    Limit skip=1 count=2\n"
       "      Sort [x ASC]\n"
       "        Distinct\n"
       "          Project [a.x AS x] [barrier]\n"
       "            LabelScan a:*\n"},
      {"MATCH (n) RETURN DISTINCT n.x, n.y AS y SKIP 3",
       "Limit skip=3 count=18446744073709551615\n"
       "  Distinct [n.x, y]\n"
       "    Project [n.x, n.y AS y]\n"
       "      LabelScan n:*\n"},
      // RETURN * with DISTINCT is de-duplicated, skipped and limited by the
      // executor; without DISTINCT the Limit stays.
      {"MATCH (n) RETURN DISTINCT * LIMIT 1",
       "Project [expr]\n"
       "  LabelScan n:*\n"},
      {"MATCH (n) RETURN * LIMIT 1",
       "Limit skip=0 count=1\n"
       "  Project [expr]\n"
       "    LabelScan n:*\n"},
      // A parameter passes the check; the planner's fall-backs are 0 and 0.
      {"MATCH (n) RETURN n SKIP $s LIMIT $l",
       "Limit skip=0 count=0\n"
       "  Project [n]\n"
       "    LabelScan n:*\n"},
      {"OPTIONAL MATCH p = (a)-[r]->()-->(b) RETURN a",
       "Project [a]\n"
       "  OptionalMatch null_vars=[p, a, r, b]\n"
       "    Project [_path_0 AS p]\n"
       "      Expand _target_0_0-[_rel_0_1:*]->b\n"
       "        Expand a-[r:*]->_target_0_0\n"
       "          LabelScan a:*\n"},
      {"MATCH (a) OPTIONAL MATCH ()-->() WHERE true RETURN a",
       "Project [a]\n"
       "  HashJoin\n"
       "    LabelScan a:*\n"
       "    OptionalMatch null_vars=[]\n"
       "      Filter true\n"
       "        Expand _seed_1-[_rel_1_0:*]->_target_1_0\n"
       "          LabelScan _seed_1:*\n"},
      {"UNWIND [1, 2] AS x UNWIND [x] AS y RETURN y",
       "Project [y]\n"
       "  Unwind expr AS y\n"
       "    Unwind expr AS x\n"
       "      SingleRow\n"},
      {"MATCH (a) CREATE (a)-[:T]->(b) SET b.x = 1 DELETE a REMOVE b.x RETURN b",
       "Project [b]\n"
       "  WritePart(WritePart)\n"
       "    WritePart(Delete)\n"
       "      WritePart(Set)\n"
       "        WritePart(Create)\n"
       "          LabelScan a:*\n"},
      {"CALL db.labels() YIELD label RETURN label",
       "Project [label]\n"
       "  ProcedureCall()\n"
       "    SingleRow\n"},
      {"RETURN 1 AS x, 'a'", "Project [1 AS x, 'a'] [barrier]\n  SingleRow\n"},
      // A RETURN-only query keeps everything a longer query would get.
      {"RETURN 1 AS x LIMIT 0",
       "Limit skip=0 count=0\n"
       "  Project [1 AS x]\n"
       "    SingleRow\n"},
      {"RETURN DISTINCT count(*) AS c ORDER BY c",
       "Sort [c ASC]\n"
       "  Distinct [c]\n"
       "    Project [_ret_agg_0 AS c]\n"
       "      Aggregate group=[] agg=[count(count(*)) AS _ret_agg_0]\n"
       "        SingleRow\n"},
  };
  // A planner error also comes back as text, so a query that fails to plan shows its message in
  // the mismatch and the loop goes on to the next case.
  for (const PlanCase& c : cases) EXPECT_EQ(plan_text(c.query), c.plan) << c.query;
}

// Made-up names step over the names a query uses itself.
TEST(Planner, GeneratedNamesAvoidUserNames) {
  // The last number of a made-up name is raised until the name is free. In the first case the
  // target of the hop would be _target_0_0, but a later pattern uses that name, so it becomes
  // _target_0_1; sharing the name would make two nodes one variable. Names from anywhere in the
  // query count, even an alias introduced afterwards: _rel_0_1 in the third case pushes the second
  // hop to _rel_0_2. Aggregate columns follow the same rule, as _ret_agg_1 shows.
  const PlanCase cases[] = {
      {"MATCH (a)-->(), (_target_0_0) RETURN count(*)",
       "Project [_ret_agg_0 AS count(*)]\n"
       "  Aggregate group=[] agg=[count(count(*)) AS _ret_agg_0]\n"
       "    HashJoin\n"
       "      Expand a-[_rel_0_0:*]->_target_0_1\n"
       "        LabelScan a:*\n"
       "      LabelScan _target_0_0:*\n"},
      {"MATCH ()-[_rel_0_0]->()-->() RETURN 1",
       "Project [1]\n"
       "  Expand _target_0_0-[_rel_0_1:*]->_target_0_1\n"
       "    Expand _seed_0-[_rel_0_0:*]->_target_0_0\n"
       "      LabelScan _seed_0:*\n"},
      {"MATCH (_seed_0)-->()-->() WITH _seed_0 AS _rel_0_1 MATCH () RETURN 1",
       "Project [1]\n"
       "  HashJoin\n"
       "    Project [_seed_0 AS _rel_0_1] [barrier]\n"
       "      Expand _target_0_0-[_rel_0_2:*]->_target_0_1\n"
       "        Expand _seed_0-[_rel_0_0:*]->_target_0_0\n"
       "          LabelScan _seed_0:*\n"
       "    LabelScan _seed_1:*\n"},
      {"WITH 5 AS _ret_agg_0 RETURN _ret_agg_0, count(*) AS c",
       "Project [_ret_agg_0, _ret_agg_1 AS c]\n"
       "  Aggregate group=[_ret_agg_0] agg=[count(count(*)) AS _ret_agg_1]\n"
       "    Project [5 AS _ret_agg_0] [barrier]\n"
       "      SingleRow\n"},
  };
  for (const PlanCase& c : cases) EXPECT_EQ(plan_text(c.query), c.plan) << c.query;
}

TEST(Planner, Errors) {
  // SKIP and LIMIT are checked in a WITH as well as in a RETURN. A sum such as 1 + 1 is refused
  // although both its sides are constants.
  const PlanCase cases[] = {
      {"MATCH (n) RETURN n LIMIT -1",
       "error: SyntaxError: LIMIT value must not be negative, got -1"},
      {"MATCH (n) RETURN n SKIP 1.5",
       "error: SyntaxError: SKIP value must be an integer, not a float"},
      {"MATCH (n) RETURN n SKIP 1 + 1",
       "error: SyntaxError: SKIP value must be a constant integer expression"},
      {"MATCH (n) WITH n LIMIT 2.0 RETURN n",
       "error: SyntaxError: LIMIT value must be an integer, not a float"},
      // SKIP is checked before LIMIT.
      {"MATCH (n) RETURN n SKIP -2 LIMIT 1.5",
       "error: SyntaxError: SKIP value must not be negative, got -2"},
  };
  for (const PlanCase& c : cases) EXPECT_EQ(plan_text(c.query), c.plan) << c.query;
}

// Clause lists the parser never produces empty.
TEST(Planner, EmptyMatchClauses) {
  parser::Statement::Query q;
  // The query is given something to return, so that the empty clause is what the planner complains
  // about.
  q.return_items.push_back({parser::Expr::variable("n"), std::nullopt, std::nullopt});
  q.clauses.push_back(parser::Clause::Match{});
  EXPECT_EQ(plan_part(q).error(), "MATCH part must contain at least one MATCH clause");
  // Only the clause is exchanged; the rest of the query stays, so the different message comes from
  // the kind of clause.
  q.clauses.front() = parser::Clause::OptionalMatch{};
  EXPECT_EQ(plan_part(q).error(), "OPTIONAL MATCH part must contain at least one clause");
}

TEST(Planner, ExpandFields) {
  LogicalPlan plan = plan_of("MATCH p = (a)-[r1]->(b)-[r2*]->(c) RETURN c");
  // Two Projects lie above the hops: the outer one for RETURN c and the inner one that names the
  // path p. The hops follow in reverse, the last one on top.
  const auto& path = plan.get<LogicalPlan::Project>().input->get<LogicalPlan::Project>();
  const auto& second = path.input->get<LogicalPlan::Expand>();
  const auto& first = second.input->get<LogicalPlan::Expand>();
  EXPECT_TRUE(first.unique_rels.empty());
  // The second hop must not match the relationship already bound to r1, so it lists that name. The
  // first hop has nothing before it to exclude.
  EXPECT_EQ(second.unique_rels, std::vector<std::string>{"r1"});
  // Naming the path p makes both of its hops record their part of it; the plain pattern at the end
  // of this test leaves the flag false.
  EXPECT_TRUE(first.needs_path && second.needs_path);
  EXPECT_FALSE(first.is_var_length);
  EXPECT_TRUE(second.is_var_length);
  // A bare star means at least one hop and no upper bound.
  EXPECT_EQ(second.min_hops, 1u);
  EXPECT_EQ(second.max_hops, kUnboundedHops);

  LogicalPlan plain = plan_of("MATCH (a)<-[r]-(b) RETURN a");
  const auto& e = plain.get<LogicalPlan::Project>().input->get<LogicalPlan::Expand>();
  EXPECT_TRUE(e.is_incoming);
  EXPECT_FALSE(e.needs_path);
}

TEST(Planner, ProcedureRows) {
  auto q = plan_testing::parse_reading("CALL db.labels() YIELD label RETURN label");
  // The query is planned without being moved from, because the same object is planned again below
  // once its call is resolved.
  auto unresolved = to_logical_plan(*plan_part(q));
  const auto& call =
      unresolved.get<LogicalPlan::Project>().input->get<LogicalPlan::ProcedureCall>();
  // The YIELD names label, but until the call is resolved the plan has no output variables; its
  // single row is empty and so adds no columns.
  EXPECT_TRUE(call.output_vars.empty());
  ASSERT_EQ(call.rows->size(), 1u);  // every input row passes once
  EXPECT_TRUE(call.rows->front().empty());

  parser::ResolvedCall resolved{
      {"label"},
      std::make_shared<const std::vector<std::vector<Value>>>(
          std::vector<std::vector<Value>>{{Value::string("A")}, {Value::string("B")}})};
  // The resolution is stored in the clause itself, which is where the planner finds the column
  // names and the two rows when it plans this query again.
  q.clauses.front().get<parser::Clause::Call>().resolved = resolved;
  // Only the clause of q holds the resolved call, so another query planned in between gives its
  // usual plan.
  EXPECT_EQ(plan_testing::plan_text("RETURN 1"), "Project [1] [barrier]\n  SingleRow\n");
  auto plan = to_logical_plan(*plan_part(q));
  const auto& done = plan.get<LogicalPlan::Project>().input->get<LogicalPlan::ProcedureCall>();
  EXPECT_EQ(done.output_vars, std::vector<std::string>{"label"});
  EXPECT_EQ(done.rows->size(), 2u);
  EXPECT_EQ(explain::render_plan(plan), "Project [label]\n  ProcedureCall(label)\n    SingleRow\n");
}

TEST(Planner, HasWritePart) {
  // The search has to pass through the Limit, the Sort and the barrier Project down to the scan
  // before it can answer false.
  EXPECT_FALSE(has_write_part(plan_of("MATCH (a)-->(b) WITH a ORDER BY a.x LIMIT 1 RETURN a")));
  EXPECT_TRUE(has_write_part(plan_of("MATCH (a) CREATE (b) RETURN b")));
  // Only on the right side of a join.
  LogicalPlan join =
      LogicalPlan::HashJoin{LogicalPlan(LogicalPlan::LabelScan{"a", {}}),
                            LogicalPlan(LogicalPlan::WritePart{
                                LogicalPlan(LogicalPlan::SingleRow{}), parser::Clause::Delete{}})};
  // The left input is a plain scan, so a search that followed only first inputs would miss the
  // write.
  EXPECT_TRUE(has_write_part(join));
  // A counted leaf is not an input.
  LogicalPlan::GroupedDegree degree;
  degree.counted_leaf = join;
  EXPECT_FALSE(has_write_part(LogicalPlan(std::move(degree))));
}

}  // namespace
}  // namespace quilfen::logical

namespace quilfen::logical {
namespace {

// A plan as deep as a long text: conversion, copies, walks and release
// never exhaust the stack. (Its EXPLAIN text would grow with the square of
// the depth, so it is not rendered here.)
TEST(Planner, DeepPlans) {
  // One stack frame per level would mean 40000 nested calls for each step below, which is why the
  // conversion, the copies and the walks must not recurse along the inputs.
  constexpr int kDepth = 40000;

  PlanTree tree = PlanTree::SingleRow{};
  for (int i = 0; i < kDepth; ++i) {
    // Each turn moves the tree built so far into the new node. Copying it instead would cost work
    // that grows with the square of the depth.
    tree = PlanTree::Unwind{std::move(tree), parser::Expr::variable("xs"), "x"};
  }
  // The copy is taken before the conversion consumes the tree. It lives to the end of the test, so
  // releasing a deep PlanTree is exercised along with releasing a LogicalPlan.
  PlanTree tree_copy = tree;
  LogicalPlan plan = to_logical_plan(std::move(tree));
  LogicalPlan copy = plan;
  EXPECT_FALSE(has_write_part(copy));
  binding::SlotLayout layout;
  assign_slots(layout, copy);
  // All 40000 levels bind the same x, which gets one slot. The variable xs is only read and not
  // bound by the plan, so it gets none.
  EXPECT_EQ(layout.names, std::vector<std::string>{"x"});
  // The assignment has to release the 40000 levels the target still holds before or after it takes
  // over the other plan, so a deep release also happens here and not just at the end of the scope.
  copy = std::move(plan);
}

}  // namespace
}  // namespace quilfen::logical
