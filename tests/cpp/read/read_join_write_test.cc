// A hash join with a writing side: the write runs first, inside the
// statement's transaction, and the other side reads what it wrote, on
// whichever side of the join the plan puts it.
#include <gtest/gtest.h>

#include <algorithm>

#include "exec/read/execute.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "graph/write.h"
#include "own_query.h"
#include "parser/parse.h"
#include "plan/logical/planner.h"
#include "plan/plan_helpers.h"

namespace quilfen::read {
namespace {

using logical::LogicalPlan;

class JoinWriteTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
  }

  // The planned CREATE (:B) MATCH (b:B) RETURN b, its join's sides swapped
  // when asked.
  static LogicalPlan plan(bool write_on_right) {
    auto parsed = parser::parse_query("CREATE (:B) MATCH (b:B) RETURN b");
    EXPECT_TRUE(parsed) << parsed.error();
    auto tree = logical::plan_part(parsed->statement.get<parser::Statement::Query>());
    EXPECT_TRUE(tree) << tree.error();
    LogicalPlan plan = logical::to_logical_plan(std::move(*tree));
    LogicalPlan* join = plan.inputs().front();
    EXPECT_TRUE(join->is<LogicalPlan::HashJoin>());
    if (write_on_right) {
      auto& j = join->get<LogicalPlan::HashJoin>();
      std::swap(j.left, j.right);
    }
    return plan;
  }

  // Rows of the plan run in one write, and whether it committed.
  std::expected<size_t, std::string> run(const LogicalPlan& plan) {
    binding::VariableSet names;
    collect_plan_output_names(plan, names);
    auto layout = std::make_shared<binding::SlotLayout>();
    for (const std::string& name : names) layout->add(name);
    return graph::write(
        g_,
        [&](graph::WriteScope& scope) -> std::expected<size_t, std::string> {
          const testing::OwnQuery own(g_, params_);
          const exec::QueryContext& qc = own.query;
          auto rows = run_row_pipeline(qc, plan, layout, &scope);
          if (!rows) return std::unexpected(rows.error());
          return rows->size();
        },
        [](const graph::GraphError& e) { return e.to_string(); });
  }

  graph::Graph g_;
  ValueMap params_;
};

TEST_F(JoinWriteTest, TheReadingSideSeesTheWrite) {
  for (bool write_on_right : {false, true}) {
    for (size_t round = 1; round <= 2; ++round) {
      auto rows = run(plan(write_on_right));
      ASSERT_TRUE(rows) << rows.error();
      // Every B so far, the one just created included.
      EXPECT_EQ(*rows, round + (write_on_right ? 2 : 0)) << write_on_right;
    }
  }
}

}  // namespace
}  // namespace quilfen::read
