// Expanding operators fetch neighbours in bulk: one lookup per input batch,
// direction and level, whatever the number of rows in the batch. And a path
// over one hop that cannot be loaded fails the query.
#include <gtest/gtest.h>

#include <string>

#include "exec/mod/row_pipeline.h"
#include "exec/mod/run_query.h"
#include "exec/read/expansion.h"
#include "graph/graph.h"
#include "graph/keys.h"
#include "graph/one_hop_traversal.h"
#include "graph/snapshots.h"
#include "graph/test_util.h"
#include "graph/write.h"
#include "own_query.h"

namespace quilfen::exec {
namespace {

class ExpandLookupTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    // 600 chains P -> Q -> Q: the scan of P hands out three batches (256,
    // 256, 88 rows).
    ASSERT_TRUE(testing::run_own(
        g_, "UNWIND range(0, 599) AS i CREATE (:P {k: i})-[:R]->(:Q)-[:R]->(:Q)", Params{}));
  }

  graph::Graph g_;
};

TEST_F(ExpandLookupTest, OneLookupPerBatchDirectionAndLevel) {
  RowPipelineOverride rows_only(true);
  struct Case {
    const char* query;
    size_t rows;
    uint64_t lookups;
  };
  const Case cases[] = {
      {"MATCH (a:P)-[:R]->(b) RETURN a.k, b", 600, 3},
      {"MATCH (a:P)<-[:R]-(b) RETURN a.k, b", 0, 3},
      // Undirected: outgoing, then incoming.
      {"MATCH (a:P)-[:R]-(b) RETURN a.k, b", 600, 6},
      // Variable length: the levels reached, each over the whole batch, in
      // both directions when undirected.
      {"MATCH (a:P)-[:R*1..2]-(b) RETURN a.k, b", 1200, 12},
      {"MATCH (a:P)-[:R*1..5]-(b) RETURN a.k, b", 1200, 18},
      // A directed walk reads the rows of the adjacency snapshot the lookups
      // of more than kStoredPathMaxSources sources above built: no lookup.
      {"MATCH (a:P)-[:R*1..2]->(b) RETURN a.k, b", 1200, 0},
      {"MATCH (a:P)-[:R*1..5]->(b) RETURN a.k, b", 1200, 0},
      {"MATCH (a:P)-[:R*0..0]->(b) RETURN a.k, b", 600, 0},
      // Fused hops: one lookup per hop.
      {"MATCH (a:P)-[:R]->(b)-[:R]->(c) RETURN a.k, c", 600, 6},
      // The pattern comprehension expands the single row it gets per call.
      {"MATCH (a:P) WHERE a.k < 3 RETURN size([(a)-[:R]->()-[:R]->(c) | c])", 3, 6},
  };
  for (const Case& c : cases) {
    graph::StatementCounters counters;
    const graph::StatementContext ctx(g_, nullptr, &counters);
    auto r = run_query(ctx, c.query, Params{});
    ASSERT_TRUE(r) << c.query << ": " << r.error().display();
    EXPECT_EQ(r->records.size(), c.rows) << c.query;
    EXPECT_EQ(counters.neighbour_lookups.load(), c.lookups) << c.query;
  }
}

TEST_F(ExpandLookupTest, SingleHopPathThatCannotBeLoadedIsAnError) {
  RowPipelineOverride rows_only(true);
  auto ids = testing::run_own(g_, "CREATE (a:A)-[:S]->(b:B) RETURN id(b)", Params{});
  ASSERT_TRUE(ids) << ids.error().display();
  const uint64_t b = ids->records.at(0).at(0).as_uint();
  // The writes so far may have started a background rebuild of the adjacency
  // snapshot. One that finished after the damage below would leave the
  // dangling relationship out and the match would find nothing, so none may
  // be running when it is done.
  csr::wait_for_rebuild(*g_.csr);
  // Drop b's record alone: its relationship still leads to it.
  auto dropped = graph::write(
      g_,
      [&](graph::WriteScope& s) -> graph::Result<bool> {
        auto r = s.txn.del(g_.store->nodes, graph::id_key(b));
        if (!r) return graph::storage_failure(r.error());
        return *r;
      },
      [](graph::GraphError e) { return e; });
  ASSERT_TRUE(dropped && *dropped);
  auto path = testing::run_own(g_, "MATCH p = (a:A)-[:S]->(x) RETURN p", Params{});
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().display(), "variable not bound: node not found: " + std::to_string(b));
}

// A walk that has looked up more nodes than one stored lookup takes reads
// the adjacency snapshot from then on, however few each level adds: a deep
// walk down a chain makes it current, a short one leaves it as it was.
class DeepWalkTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    // Fewer writes than start a background rebuild.
    ASSERT_TRUE(testing::run_own(g_,
                                 "UNWIND range(0, 199) AS i CREATE (:C {i: i}) WITH count(*) AS n "
                                 "MATCH (a:C), (b:C) WHERE b.i = a.i + 1 CREATE (a)-[:N]->(b)",
                                 Params{}));
  }

  graph::Graph g_;
};

TEST_F(DeepWalkTest, ADeepWalkReadsTheSnapshot) {
  for (bool rows_only : {false, true}) {
    RowPipelineOverride pipeline(rows_only);
    // A write leaves any snapshot behind.
    ASSERT_TRUE(testing::run_own(g_, "CREATE (:X)", Params{}));
    ASSERT_FALSE(traversal::snapshot_is_current(g_, nullptr));
    auto shallow = testing::run_own(g_, "MATCH (a:C {i: 0})-[*1..20]->(b) RETURN count(*)", {});
    ASSERT_TRUE(shallow) << shallow.error().display();
    EXPECT_EQ(shallow->records.at(0).at(0).as_uint(), 20u);
    EXPECT_FALSE(traversal::snapshot_is_current(g_, nullptr));
    auto deep = testing::run_own(
        g_, "MATCH (a:C {i: 0})-[r*]->(b) RETURN count(*), sum(size(r)), max(b.i)", {});
    ASSERT_TRUE(deep) << deep.error().display();
    EXPECT_EQ(deep->records.at(0).at(0).as_uint(), 199u);
    EXPECT_EQ(deep->records.at(0).at(1).as_uint(), 199u * 200 / 2);
    EXPECT_EQ(deep->records.at(0).at(2).as_uint(), 199u);
    EXPECT_TRUE(traversal::snapshot_is_current(g_, nullptr)) << (rows_only ? "rows" : "default");
  }
}

}  // namespace
}  // namespace quilfen::exec
