// Relationship properties in a read-only statement: one that reads many of
// them goes over to the relationship property columns, one that reads a few
// reads their records and builds nothing, on either pipeline.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "columns/column_cache.h"
#include "exec/mod/row_pipeline.h"
#include "exec/mod/run_query.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "own_query.h"

namespace quilfen::exec {
namespace {

class RelPropertiesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    ASSERT_TRUE(testing::run_own(
        g_, "UNWIND range(0, 1999) AS i CREATE (:P {k: i})-[:R {w: i % 100}]->(:Q)", Params{}));
  }

  // Rows of the edge column set, or -1 when none was built.
  int64_t edge_set_rows() {
    auto view = g_.edge_columns->refresh_existing(*g_.store);
    EXPECT_TRUE(view) << view.error().to_string();
    if (!view || !*view) return -1;
    return static_cast<int64_t>(view->set()->row_count());
  }

  graph::Graph g_;
};

TEST_F(RelPropertiesTest, ManyReadsGoToTheColumnsAFewReadTheRecords) {
  struct Case {
    const char* query;
    uint64_t answer;
    int64_t set_rows;  // after the query
  };
  const Case cases[] = {
      {"MATCH (a:P {k: 7})-[r:R]->(b) WHERE r.w < 10 RETURN count(*)", 1, -1},
      {"MATCH (a:P)-[r:R]->(b) WHERE a.k < 30 RETURN r.w ORDER BY r.w DESC LIMIT 1", 29, -1},
      {"MATCH (a:P)-[r:R]->(b) WHERE r.w < 10 RETURN count(*)", 200, 2000},
  };
  for (bool rows_only : {false, true}) {
    RowPipelineOverride pipeline(rows_only);
    g_.edge_columns->invalidate();
    ASSERT_EQ(edge_set_rows(), -1);  // the invalidated set is dropped
    for (const Case& c : cases) {
      auto r = testing::run_own(g_, c.query, Params{});
      ASSERT_TRUE(r) << c.query << ": " << r.error().display();
      EXPECT_EQ(r->records.at(0).at(0).as_uint(), c.answer) << c.query;
      EXPECT_EQ(edge_set_rows(), c.set_rows) << c.query << (rows_only ? " (rows)" : "");
    }
  }
}

// An element of a walk's list read by property (r[i].k, head(r).k,
// last(r).k, relationships(p)[i].k) reads that property as r.k does: a long walk's rows go over to
// the columns, a short walk builds nothing.
TEST_F(RelPropertiesTest, WalkElementPropertiesAreReadAsRelationshipProperties) {
  ASSERT_TRUE(testing::run_own(g_, "UNWIND range(0, 1199) AS i CREATE (:C {i: i})", Params{}));
  ASSERT_TRUE(testing::run_own(g_,
                               "MATCH (c:C) WITH c ORDER BY c.i WITH collect(c) AS cs "
                               "UNWIND range(0, size(cs) - 2) AS i WITH cs[i] AS a, cs[i + 1] AS b "
                               "CREATE (a)-[:N {w: a.i}]->(b)",
                               Params{}));
  struct Case {
    const char* query;
    std::vector<uint64_t> answers;
    int64_t set_rows;  // after the query
  };
  const Case cases[] = {
      {"MATCH (a:C {i: 0})-[r*1..5]->(b) RETURN sum(last(r).w), sum(r[-1]['w'])", {10, 10}, -1},
      // A named path's elements are read the same way.
      {"MATCH p = (a:C {i: 0})-[r*]->(b) RETURN sum(relationships(p)[-1].w), "
       "sum(nodes(p)[-1].i), max(length(p))",
       {1199 * 1198 / 2, 1199 * 1200 / 2, 1199},
       2000 + 1199},
      {"MATCH (a:C {i: 0})-[r*]->(b) RETURN sum(last(r).w), sum(r[0].w), max(r[-1].w), "
       "sum(head(r).w), sum(r[1].w)",
       {1199 * 1198 / 2, 0, 1198, 0, 1198},
       2000 + 1199},
  };
  for (bool rows_only : {false, true}) {
    RowPipelineOverride pipeline(rows_only);
    g_.edge_columns->invalidate();
    ASSERT_EQ(edge_set_rows(), -1);
    for (const Case& c : cases) {
      auto r = testing::run_own(g_, c.query, Params{});
      ASSERT_TRUE(r) << c.query << ": " << r.error().display();
      for (size_t i = 0; i < c.answers.size(); ++i) {
        EXPECT_EQ(r->records.at(0).at(i).as_uint(), c.answers[i]) << c.query << " #" << i;
      }
      EXPECT_EQ(edge_set_rows(), c.set_rows) << c.query << (rows_only ? " (rows)" : "");
    }
  }
}

}  // namespace
}  // namespace quilfen::exec
