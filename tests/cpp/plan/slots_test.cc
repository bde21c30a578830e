// Slot numbers of planned queries: every name the plan binds, in the order
// of first registration.
#include <gtest/gtest.h>

#include "plan/logical/slots.h"
#include "plan_test_util.h"

namespace quilfen::logical {
namespace {

std::vector<std::string> slots_of(std::string_view query) {
  binding::SlotLayout layout;
  assign_slots(layout, plan_testing::plan_of(query));
  return layout.names;
}

using Names = std::vector<std::string>;

TEST(AssignSlots, PlannedQueries) {
  const std::pair<const char*, Names> cases[] = {
      // The second expansion's source is not registered twice.
      {"MATCH (a)-[r]->(b)-[s]->(c) RETURN c", {"a", "r", "b", "s", "c"}},
      // The path records an expansion keeps on the side are no slots.
      {"MATCH p = (a)-[r]->(b)-[s]->(c) RETURN p", {"a", "r", "b", "s", "c", "p"}},
      // Every projected item has a slot, under its alias or its text.
      {"MATCH (n) RETURN n.x, n.y AS y, n", {"n", "n.x", "y"}},
      {"MATCH (a), (b) RETURN a", {"a", "b"}},
      {"MATCH (n) RETURN n.k, count(*) AS c ORDER BY max(n.v)",
       {"n", "n.k", "_ret_agg_0", "_ord_agg_0", "c"}},
      {"MATCH (n) WITH n, n.x AS x RETURN x", {"n", "x"}},
      {"UNWIND [1] AS x OPTIONAL MATCH (a)-->() OPTIONAL MATCH (c) RETURN x",
       {"x", "a", "_rel_0_0", "_target_0_0", "c"}},
      {"MATCH (a) CREATE (a)-[:T]->(b) RETURN b", {"a", "b"}},
      {"UNWIND [1] AS x MERGE (m:M)-[r:T]->(k) RETURN m", {"x", "m", "r", "k"}},
  };
  for (const auto& [query, names] : cases) EXPECT_EQ(slots_of(query), names) << query;
}

TEST(AssignSlots, OptimizerOperators) {
  using L = LogicalPlan;
  L::GroupedDegree degree;
  degree.group_var = "g";
  degree.group_by.push_back({parser::Expr::variable("g"), std::nullopt});
  degree.group_by.push_back({parser::Expr::Prop{"g", "x"}, std::nullopt});
  degree.output = "cnt";
  degree.counted_leaf = L(L::LabelScan{"c", std::nullopt});  // not walked
  L::ExpandIntersect intersect;
  intersect.input = L(L::NodeByIdSeek{"a", std::nullopt, parser::Expr::Param{"id"}});
  intersect.src_var = "a";
  intersect.rel_var = "r";
  intersect.dst_var = "b";
  intersect.closing_dst_var = "a";
  intersect.closing_rel_var = "s";
  L::MultiwayJoin closing{{"b", "a", std::nullopt, "t", false, false, {}}, L(std::move(intersect))};
  L plan = L::HashJoin{L(std::move(degree)), L(std::move(closing))};
  binding::SlotLayout layout;
  assign_slots(layout, plan);
  EXPECT_EQ(layout.names, (Names{"g", "g.x", "cnt", "a", "r", "b", "s", "t"}));
}

}  // namespace
}  // namespace quilfen::logical
