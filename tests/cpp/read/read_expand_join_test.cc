// Operators the planner does not produce from a query text alone, run over a
// small store: the closing check of a cycle and the optional join over rows
// whose join key is missing or holds a node as a value.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/mod/run_query.h"
#include "exec/read/exec_op.h"
#include "exec/read/pipeline.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "own_query.h"

namespace quilfen::read {
namespace {

using logical::LogicalPlan;

class ExpandJoinTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    layout_ = std::make_shared<binding::SlotLayout>();
    for (const char* name : {"a", "b", "r1", "r2", "x"}) layout_->add(name);
  }

  std::vector<uint64_t> create(const char* text) {
    auto r = testing::run_own(g_, text, exec::Params{});
    EXPECT_TRUE(r) << r.error().display();
    std::vector<uint64_t> ids;
    if (r) {
      for (const Value& v : r->records.at(0)) ids.push_back(v.as_uint());
    }
    return ids;
  }

  std::vector<Row> run(const LogicalPlan& plan) {
    const testing::OwnQuery own(g_, params_);
    const exec::QueryContext& qc = own.query;
    PipelineContext ctx(qc, layout_);
    auto op = instantiate_plan(plan, {});
    std::vector<Row> rows;
    for (;;) {
      auto batch = next_batch(*op, ctx);
      EXPECT_TRUE(batch) << batch.error();
      if (!batch || batch->empty()) return rows;
      for (Row& r : *batch) rows.push_back(std::move(r));
    }
  }

  // "null", "n<id>", "e<id>" or the value's JSON text.
  static std::string show(const Row& row, const std::string& name) {
    const row::RowSlot* s = row.get(name);
    if (!s || s->is_empty()) return "unbound";
    if (const uint64_t* n = s->node_id()) return "n" + std::to_string(*n);
    if (const uint64_t* e = s->relationship_id()) return "e" + std::to_string(*e);
    if (const Value* v = s->value())
      return v->is_null() ? "null" : v->is_uint() ? std::to_string(v->as_uint()) : "value";
    return "other";
  }

  graph::Graph g_;
  ValueMap params_;
  std::shared_ptr<binding::SlotLayout> layout_;
};

TEST_F(ExpandJoinTest, UndirectedClosingSelfLoopCountsOnce) {
  // s -K-> s, s -K-> t; closing L: a self-loop on s, and t -> s, s -> t.
  auto ids = create(
      "CREATE (s:S), (t:T), (s)-[:K]->(s), (s)-[:K]->(t), (s)-[l:L]->(s), (t)-[:L]->(s), "
      "(s)-[:L]->(t) RETURN id(s), id(t)");
  ASSERT_EQ(ids.size(), 2u);
  LogicalPlan::Expand hop;
  hop.input = LogicalPlan(LogicalPlan::LabelScan{"a", std::string("S")});
  hop.src_var = "a";
  hop.rel_var = "r1";
  hop.dst_var = "b";
  hop.rel_type = "K";
  LogicalPlan::MultiwayJoin close;
  close.input = LogicalPlan(std::move(hop));
  close.closing_src_var = "b";
  close.closing_dst_var = "a";
  close.closing_rel_var = "r2";
  close.closing_rel_type = "L";
  close.closing_is_undirected = true;
  close.closing_unique_rels = {"r1"};
  std::vector<std::string> got;
  for (const Row& r : run(LogicalPlan(close))) got.push_back(show(r, "b") + " " + show(r, "r2"));
  const std::string s = "n" + std::to_string(ids[0]), t = "n" + std::to_string(ids[1]);
  // b = s closes through the loop once; b = t through both relationships.
  EXPECT_EQ(got, (std::vector<std::string>{s + " e2", t + " e3", t + " e4"}));

  // Directed, the loop still closes once and only t -> s closes from t.
  close.closing_is_undirected = false;
  got.clear();
  for (const Row& r : run(LogicalPlan(close))) got.push_back(show(r, "b") + " " + show(r, "r2"));
  EXPECT_EQ(got, (std::vector<std::string>{s + " e2", t + " e3"}));
}

TEST_F(ExpandJoinTest, OptionalJoinKeepsRowsWithoutKeyAndJoinsNodeValues) {
  auto ids = create("CREATE (a:A)-[:R]->(b:B) RETURN id(a), id(b)");
  ASSERT_EQ(ids.size(), 2u);
  ValueMap node;
  node.push_back_sorted("__type__", Value::string("__Node__"));
  node.push_back_sorted("id", Value::uint(ids[0]));
  node.push_back_sorted("properties", Value::map(ValueMap{}));
  // Probe rows: x = 1 without a; x = 2 with a = 99 (no partner); x = 3 with
  // a holding node a as a value.
  LogicalPlan probe = LogicalPlan::ProcedureCall{
      LogicalPlan(LogicalPlan::SingleRow{}),
      {"x", "a"},
      std::make_shared<const std::vector<std::vector<Value>>>(
          std::vector<std::vector<Value>>{{Value::uint(1)},
                                          {Value::uint(2), Value::uint(99)},
                                          {Value::uint(3), Value::map(node)}})};
  LogicalPlan::Expand hop;
  hop.input = LogicalPlan(LogicalPlan::LabelScan{"a", std::string("A")});
  hop.src_var = "a";
  hop.rel_var = "r1";
  hop.dst_var = "b";
  LogicalPlan build =
      LogicalPlan::OptionalMatch{LogicalPlan(std::move(hop)), {"a", "r1", "b"}, std::nullopt};

  std::vector<std::string> got;
  for (const Row& r : run(LogicalPlan(LogicalPlan::HashJoin{probe, build}))) {
    got.push_back(show(r, "x") + " " + show(r, "a") + " " + show(r, "b"));
  }
  const std::string a = "n" + std::to_string(ids[0]), b = "n" + std::to_string(ids[1]);
  EXPECT_EQ(got, (std::vector<std::string>{"1 null null", "2 99 null", "3 " + a + " " + b}));
}

}  // namespace
}  // namespace quilfen::read
