// A join without key (a cross product) makes its pairs as they are pulled:
// between two pulls it queues no more than a batch of them, however many
// pairs there are, and a build side longer than a block is run again for
// each block of probe rows instead of being held. Both ways give the same
// rows: plain pairs, pairs kept apart by relationship uniqueness, and the
// optional join with a condition or with nothing to join.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "exec/mod/run_query.h"
#include "exec/read/exec_op.h"
#include "exec/read/pipeline.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "json/writer.h"
#include "own_query.h"
#include "parser/parse.h"
#include "plan/logical/planner.h"
#include "plan/optimize/optimize.h"
#include "plan/plan_helpers.h"

namespace quilfen::read {
namespace {

using logical::LogicalPlan;

// The hash joins of an operator tree.
void joins_of(ExecOp& op, std::vector<ExecOp::HashJoin*>& out) {
  std::visit(
      [&](auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, ExecOp::HashJoin>) {
          out.push_back(&node);
          if (node.build) joins_of(*node.build, out);
          if (node.probe) joins_of(*node.probe, out);
        } else if constexpr (requires { node.input; }) {
          if (node.input) joins_of(*node.input, out);
        }
      },
      op.v);
}

class CrossProductTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    // 40 P in a chain of 39 T relationships, 12 Q.
    auto r = testing::run_own(g_,
                              "UNWIND range(1, 40) AS i CREATE (:P {k: i}) WITH count(*) AS c "
                              "MATCH (p:P), (q:P) WHERE q.k = p.k + 1 CREATE (p)-[:T]->(q) "
                              "WITH count(*) AS c UNWIND range(1, 12) AS i CREATE (:Q {k: i})",
                              exec::Params{});
    ASSERT_TRUE(r) << r.error().display();
  }

  struct Run {
    std::vector<std::string> rows;  // sorted
    size_t most_queued = 0;         // by a cross product, after any pull
    size_t blocked_runs = 0;        // cross products that held no block of their build side
  };

  // The query's rows over `names`, its cross products holding blocks of
  // `block_rows`.
  Run run(const std::string& text, const std::vector<std::string>& names, size_t block_rows) {
    auto parsed = parser::parse_query(text);
    EXPECT_TRUE(parsed) << text;
    auto tree = logical::plan_part(parsed->statement.get<parser::Statement::Query>());
    EXPECT_TRUE(tree) << text;
    LogicalPlan plan =
        optimize::optimize(logical::to_logical_plan(std::move(*tree)), nullptr, true, true);
    binding::VariableSet bound;
    collect_plan_output_names(plan, bound);
    auto layout = std::make_shared<binding::SlotLayout>();
    for (const std::string& name : bound) layout->add(name);

    const testing::OwnQuery own(g_, params_);
    const exec::QueryContext& qc = own.query;
    PipelineContext ctx(qc, layout);
    auto root = instantiate_plan(plan, {});
    std::vector<ExecOp::HashJoin*> joins;
    joins_of(*root, joins);
    std::vector<ExecOp::HashJoin*> cross;
    for (ExecOp::HashJoin* j : joins) {
      if (j->keys.empty() && j->build_values.empty()) cross.push_back(j);
    }
    EXPECT_FALSE(cross.empty()) << text;
    for (ExecOp::HashJoin* j : cross) j->block_rows = block_rows;
    Run out;
    for (;;) {
      auto batch = next_batch(*root, ctx);
      EXPECT_TRUE(batch) << text << ": " << batch.error();
      if (!batch || batch->empty()) break;
      for (ExecOp::HashJoin* j : cross)
        out.most_queued = std::max(out.most_queued, j->pending.size());
      for (const Row& r : *batch) {
        std::string line;
        for (const std::string& name : names) line += show(r, name) + " ";
        out.rows.push_back(line);
      }
    }
    // A build side run again per block is handed from the join to its state.
    for (ExecOp::HashJoin* j : cross) out.blocked_runs += j->build == nullptr;
    std::sort(out.rows.begin(), out.rows.end());
    return out;
  }

  static std::string show(const Row& row, const std::string& name) {
    const row::RowSlot* s = row.get(name);
    if (!s || s->is_empty()) return "unbound";
    if (const uint64_t* n = s->node_id()) return "n" + std::to_string(*n);
    if (const uint64_t* e = s->relationship_id()) return "e" + std::to_string(*e);
    if (const Value* v = s->value()) return v->is_null() ? "null" : json::to_string(*v);
    return "other";
  }

  graph::Graph g_;
  ValueMap params_;
};

TEST_F(CrossProductTest, PairsStreamAndBlocksGiveTheSameRows) {
  struct Case {
    const char* query;
    std::vector<std::string> names;
    size_t rows;
  };
  const Case cases[] = {
      {"MATCH (a:P), (b:Q) RETURN a, b", {"a", "b"}, 40 * 12},
      // One clause binds each relationship once across its parts.
      {"MATCH (a:P)-[r:T]->(x), (b:P)-[s:T]->(y) RETURN r, s", {"r", "s"}, 39 * 39 - 39},
      {"MATCH (a:P), (b:P) WHERE a.k + b.k = -1 RETURN a, b", {"a", "b"}, 0},
      // Q k pairs with the P whose k is 41 - k (every Q has one); the rest
      // of its pairs fail the condition.
      {"MATCH (a:Q) OPTIONAL MATCH (b:P) WHERE a.k + b.k = 41 RETURN a, b", {"a", "b"}, 12},
      // Q k < 7 finds none and is kept once, with a null.
      {"MATCH (a:Q) OPTIONAL MATCH (b:P) WHERE a.k + b.k = 47 RETURN a.k, b.k", {"a.k", "b.k"}, 12},
      {"MATCH (a:Q) OPTIONAL MATCH (b:Missing) RETURN a, b", {"a", "b"}, 12},
  };
  for (const Case& c : cases) {
    Run held = run(c.query, c.names, kCrossBlockRows);
    Run blocked = run(c.query, c.names, 5);
    EXPECT_EQ(held.rows.size(), c.rows) << c.query;
    EXPECT_EQ(blocked.rows, held.rows) << c.query;
    EXPECT_EQ(held.blocked_runs, 0u) << c.query;
    // Every such build side is longer than 5 rows, but for the one of
    // nothing.
    EXPECT_EQ(blocked.blocked_runs,
              std::string(c.query).find("Missing") == std::string::npos ? 1u : 0u)
        << c.query;
    // A pull queues at most a batch of pairs, and a blocked optional join
    // the block's rows without partner.
    EXPECT_LE(held.most_queued, kBatchRows) << c.query;
    EXPECT_LE(blocked.most_queued, kBatchRows) << c.query;
  }
  // Nulls where no P makes 47.
  Run nulls = run(cases[4].query, cases[4].names, 5);
  EXPECT_EQ(std::count_if(nulls.rows.begin(), nulls.rows.end(),
                          [](const std::string& r) { return r.ends_with("null "); }),
            6);
}

}  // namespace
}  // namespace quilfen::read
