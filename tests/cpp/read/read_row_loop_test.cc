// The row pipeline finds each name's slot once, not once per row: over
// twice the rows a plan asks its layout for no more names. Covered are the
// per-row paths of the common operators (unwind, projection, filter,
// aggregation, expansion, sort) and of the evaluator (variables, property
// reads, label tests, comprehensions, quantifiers, reduce, id()).
#include <gtest/gtest.h>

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
#include "plan/logical/slots.h"
#include "plan/optimize/optimize.h"

namespace quilfen::read {
namespace {

class RowLoopTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    // 30 P in a chain of 29 T relationships with weights 1..29.
    auto r =
        testing::run_own(g_,
                         "UNWIND range(1, 30) AS i CREATE (:P {k: i}) WITH count(*) AS c "
                         "MATCH (p:P), (q:P) WHERE q.k = p.k + 1 CREATE (p)-[:T {w: p.k}]->(q)",
                         exec::Params{});
    ASSERT_TRUE(r) << r.error().display();
  }

  struct Run {
    uint64_t lookups = 0;  // names the layout was asked for
    std::string answer;    // the rows' last column, in order
  };

  // Runs the query with $n = n on the row pipeline.
  Run run(const std::string& text, int n) {
    Run out;
    auto parsed = parser::parse_query(text);
    EXPECT_TRUE(parsed) << text;
    if (!parsed) return out;
    auto tree = logical::plan_part(parsed->statement.get<parser::Statement::Query>());
    EXPECT_TRUE(tree) << text;
    if (!tree) return out;
    logical::LogicalPlan plan =
        optimize::optimize(logical::to_logical_plan(std::move(*tree)), nullptr, true, true);
    auto layout = std::make_shared<binding::SlotLayout>();
    logical::assign_slots(*layout, plan);
    ValueMap params;
    params.set("n", Value::integer(n));
    const testing::OwnQuery own(g_, params);
    PipelineContext ctx(own.query, layout);
    auto root = instantiate_plan(plan, {});
    const uint64_t before = layout->lookups.value();
    for (;;) {
      auto batch = next_batch(*root, ctx);
      EXPECT_TRUE(batch) << text << ": " << batch.error();
      if (!batch || batch->empty()) break;
      for (const Row& r : *batch) {
        const std::string& last = layout->names.back();
        const row::RowSlot* s = r.get(last);
        const Value* v = s ? s->value() : nullptr;
        out.answer += (v ? json::to_string(*v) : std::string("-")) + " ";
      }
    }
    out.lookups = layout->lookups.value() - before;
    return out;
  }

  graph::Graph g_;
};

TEST_F(RowLoopTest, NameLookupsDoNotGrowWithTheRows) {
  const char* queries[] = {
      "UNWIND range(1, $n) AS x UNWIND range(1, $n) AS y WITH x, y WHERE x < y "
      "RETURN count(*) AS c",
      "UNWIND range(1, $n) AS x WITH x, x * 2 AS d WHERE d % 3 = 0 "
      "RETURN x % 5 AS g, count(x) AS c",
      "UNWIND range(1, $n) AS x WITH x WHERE any(v IN [x, x + 1] WHERE v % 7 = 0) "
      "AND size([v IN range(1, 3) | v + x]) = 3 AND reduce(s = 0, v IN [x] | s + v) > 0 "
      "RETURN sum(x) AS s",
      "MATCH (a:P)-[r:T]->(b) UNWIND range(1, $n) AS i WITH a, r, b, i WHERE r.w > i % 30 "
      "AND b:P AND id(a) >= 0 RETURN count(*) AS c",
      "MATCH (a:P)-[r:T]->(b) UNWIND range(1, $n) AS i WITH r, i ORDER BY r.w * i DESC "
      "LIMIT 3 RETURN r.w * i AS top",
  };
  for (const char* q : queries) {
    const Run small = run(q, 40);
    const Run large = run(q, 80);
    EXPECT_NE(small.answer, large.answer) << q;  // the rows did change
    EXPECT_EQ(small.lookups, large.lookups) << q;
  }
}

}  // namespace
}  // namespace quilfen::read
