// The grouped-degree leaf's window and grouping rules (the counts
// themselves are checked against brute force in tests/python/test_differential.py).
#include <gtest/gtest.h>

#include "columns/graph_fixture.h"
#include "exec/read/counting_leaf.h"
#include "exec/read/leaf.h"
#include "json/writer.h"
#include "own_query.h"

namespace quilfen::read {
namespace {

using logical::LogicalPlan;

class GroupedDegreeLeaf : public testing::GraphTest {
 protected:
  // One group node per entry of `names`, with degrees[i] incoming T
  // relationships from fresh nodes.
  void groups(const std::vector<std::string>& names, const std::vector<int>& degrees) {
    for (size_t i = 0; i < names.size(); ++i) {
      uint64_t g = add(names[i], {"G"});
      for (int k = 0; k < degrees[i]; ++k) add_edge(add("{}", {"C"}), g, "{}");
    }
  }

  // "name:count" per row, in row order.
  std::string run(std::optional<logical::CountWindow> window) {
    LogicalPlan::GroupedDegree op;
    op.rel_type = "T";
    op.group_is_dst = true;
    op.group_label = "G";
    op.group_var = "g";
    op.group_by.push_back({parser::Expr::Prop{"g", "name"}, std::nullopt});
    op.output = "n";
    op.count_window = window;
    auto layout = std::make_shared<binding::SlotLayout>();
    layout->add("g.name");
    layout->add("n");
    ValueMap params;
    const testing::OwnQuery own(graph_, params);
    const exec::QueryContext& qc = own.query;
    PipelineContext ctx(qc, layout);
    auto rows = eval_leaf(ctx, LogicalPlan(std::move(op)));
    if (!rows) return "error: " + rows.error();
    std::string out;
    for (const Row& r : *rows) {
      out += json::to_string(*r.get("g.name")->value()) + ":" +
             std::to_string(r.get("n")->value()->as_uint()) + " ";
    }
    return out;
  }
};

TEST_F(GroupedDegreeLeaf, WindowKeepsEveryGroupTiedAtTheCut) {
  groups({R"({"name": "a"})", R"({"name": "b"})", R"({"name": "c"})", R"({"name": "d"})"},
         {5, 3, 3, 1});
  // Rows come ordered by their group values, not by count.
  EXPECT_EQ(run(logical::CountWindow{2, true}), "\"a\":5 \"b\":3 \"c\":3 ");
  EXPECT_EQ(run(logical::CountWindow{0, true}), "\"a\":5 \"b\":3 \"c\":3 \"d\":1 ");
  EXPECT_EQ(run(logical::CountWindow{1, false}), "\"d\":1 ");
  EXPECT_EQ(run(std::nullopt), "\"a\":5 \"b\":3 \"c\":3 \"d\":1 ");
}

TEST_F(GroupedDegreeLeaf, IntegralDoubleGroupsWithItsInteger) {
  groups({R"({"name": 2})", R"({"name": 2.0})", R"({"name": "x"})"}, {1, 2, 1});
  // Rows follow the canonical key text of the group values.
  EXPECT_EQ(run(std::nullopt), "\"x\":1 2:3 ");
}

}  // namespace
}  // namespace quilfen::read
