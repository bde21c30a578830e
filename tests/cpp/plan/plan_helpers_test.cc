// The names a plan binds, and the sort direction on one variable.
#include <gtest/gtest.h>

#include <set>

#include "plan/plan_helpers.h"
#include "plan_test_util.h"

namespace quilfen::read {
namespace {

using logical::LogicalPlan;
using parser::Expr;
using Names = std::set<std::string>;

// A std::set keeps no insertion order, so the cases fix which names a plan binds and not the order
// in which they are collected.
Names output_names(const LogicalPlan& plan) {
  binding::VariableSet names;
  collect_plan_output_names(plan, names);
  return {names.begin(), names.end()};
}

TEST(CollectPlanOutputNames, PlannedQueries) {
  // A Project that is no barrier adds its column names to those below it: an unaliased a.x goes by
  // its text, while b AS c keeps b and adds c.
  const std::pair<const char*, Names> cases[] = {
      {"MATCH (a)-[r]->(b) RETURN a.x, b AS c", {"a", "r", "b", "a.x", "c"}},
      // A barrier hides what lies below it.
      {"MATCH (a)-->(b) WITH a.x AS x RETURN x", {"x"}},
      {"MATCH (a) RETURN a.k, count(*) AS n", {"a", "a.k", "_ret_agg_0", "n"}},
      {"UNWIND [1] AS x OPTIONAL MATCH (w)-[r]->(y) RETURN 1", {"x", "w", "r", "y", "1"}},
      {"MATCH (a) CREATE (a)-[t:T]->(b) RETURN 1", {"a", "t", "b", "1"}},
      {"MATCH (a), (b) RETURN 1", {"a", "b", "1"}},
  };
  for (const auto& [query, names] : cases) {
    EXPECT_EQ(output_names(plan_testing::plan_of(query)), names) << query;
  }
}

TEST(CollectPlanOutputNames, OptimizerOperators) {
  using L = LogicalPlan;
  L::GroupedDegree degree;
  degree.group_by.push_back({Expr::Prop{"g", "name"}, "name"});
  degree.output = "cnt";
  // The leaf only serves the count, so neither its c nor the g read by the grouping is a name of
  // the plan.
  degree.counted_leaf = L(L::LabelScan{"c", std::nullopt});
  EXPECT_EQ(output_names(degree), (Names{"name", "cnt"}));
  L::ExpandIntersect intersect;
  intersect.input = L(L::NodeIndexScan{"a", "P", "k", Expr::Param{"v"}});
  intersect.src_var = "a";
  intersect.rel_var = "r";
  intersect.dst_var = "b";
  intersect.closing_rel_var = "s";
  // The join itself adds t; the names a, r, b and s come from the ExpandIntersect beneath it and
  // its scan.
  L::MultiwayJoin join{{"a", "b", std::nullopt, "t", false, false, {}}, L(std::move(intersect))};
  EXPECT_EQ(output_names(join), (Names{"a", "r", "b", "s", "t"}));
  EXPECT_EQ(output_names(L::TriangleCount{{}, {}, "n"}), Names{"n"});
  EXPECT_EQ(output_names(L::ProcedureCall{L(L::SingleRow{}), {"x", "y"}, {}}), (Names{"x", "y"}));
}

TEST(SortDirectionOnVar, Table) {
  using vectorized::SortDirection;
  auto item = [](Expr e, std::optional<std::string> name) {
    return logical::ProjectionItem{std::move(e), std::move(name)};
  };
  std::vector<logical::ProjectionItem> project = {item(Expr::variable("n"), "m"),
                                                  item(Expr::Prop{"n", "x"}, std::nullopt)};
  // The first sort key decides; the trailing ascending z does not change the results below. The
  // projection is captured by reference, so an item added later counts in the calls after it.
  auto dir = [&](Expr e, bool ascending, const char* var) {
    return vectorized::sort_direction_on_var(
        {{std::move(e), ascending}, {Expr::variable("z"), true}}, project, var);
  };
  EXPECT_EQ(dir(Expr::variable("n"), false, "n"), SortDirection::Descending);
  EXPECT_EQ(dir(Expr::variable("m"), true, "n"), SortDirection::Ascending);  // alias of n
  EXPECT_EQ(dir(Expr::variable("m"), true, "m"), SortDirection::Ascending);  // the name itself
  EXPECT_EQ(dir(Expr::variable("q"), true, "n"), std::nullopt);
  EXPECT_EQ(dir(Expr::Prop{"n", "x"}, true, "n"), std::nullopt);  // not a bare variable
  project.push_back(item(Expr::call("f", {}), "f"));              // not a property access
  // The key is the same bare n that gave a direction above; the function call now in the
  // projection is enough to rule it out.
  EXPECT_EQ(dir(Expr::variable("n"), true, "n"), std::nullopt);
  EXPECT_EQ(vectorized::sort_direction_on_var({}, {}, "n"), std::nullopt);
}

}  // namespace
}  // namespace quilfen::read
