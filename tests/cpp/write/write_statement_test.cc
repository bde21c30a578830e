// Writing statements through the query entry: what a CREATE publishes, and
// that a failed statement publishes nothing.
#include <gtest/gtest.h>

#include <string>

#include "exec/mod/run_query.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "own_query.h"

namespace quilfen::exec {
namespace {

// Fixture that runs whole statement texts without parameters; the tests then inspect the counters,
// pending log and dirty ids reachable from g_.
class WriteStatementTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
  }

  ExecResult run(std::string_view text) { return testing::run_own(g_, text, Params{}); }
  uint64_t version() const { return g_.csr->data_version.load(); }

  graph::Graph g_;
};

TEST_F(WriteStatementTest, CreatePublishesItsChanges) {
  const uint64_t before = version();
  ASSERT_TRUE(run("CREATE (a:A)-[:R]->(b:B), (c)"));
  // One step per created entity: three nodes and one relationship.
  EXPECT_EQ(version(), before + 4);
  auto log = g_.csr->pending.copy();
  EXPECT_EQ(log.changed_nodes, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(log.added_edges, (std::vector<csr::EdgePair>{{0, 1}}));
  EXPECT_EQ(g_.csr->pending_writes.load(), 4u);
  EXPECT_EQ(g_.node_columns->take_dirty().dirty_ids, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(g_.edge_columns->take_dirty().dirty_ids, (std::vector<uint64_t>{0}));
}

TEST_F(WriteStatementTest, FailedStatementsPublishNothing) {
  ASSERT_TRUE(run("CREATE CONSTRAINT ON (n:U) ASSERT n.k IS UNIQUE"));
  ASSERT_TRUE(run("CREATE (:U {k: 1})"));
  const uint64_t before = version();
  const uint64_t writes = g_.csr->pending_writes.load();
  // Drains the id left by the setup node, so the later take shows only what the loop below adds.
  g_.node_columns->take_dirty();
  // Two texts fail after an earlier node of the same pattern was valid, on a duplicate k and on a
  // division by zero. The third fails in its second statement, after the first has committed.
  for (const char* text : {"CREATE (:U {k: 2})-[:R]->(:U {k: 1})",
                           "CREATE (a)-[:R]->(b {x: 1 / 0})", "CREATE (:V); CREATE (:U {k: 1})"}) {
    auto r = run(text);
    ASSERT_FALSE(r) << text;
  }
  // Only the first statement of the last text committed.
  EXPECT_EQ(version(), before + 1);
  EXPECT_EQ(g_.csr->pending_writes.load(), writes + 1);
  // The :V node gets id 1, right after the setup node 0, so the failed statements used up no node
  // ids.
  EXPECT_EQ(g_.node_columns->take_dirty().dirty_ids, (std::vector<uint64_t>{1}));
  // Schema statements publish nothing.
  ASSERT_TRUE(run("CREATE INDEX FOR ()-[r:R]-() ON (r.w)"));
  EXPECT_EQ(version(), before + 1);
}

}  // namespace
}  // namespace quilfen::exec
