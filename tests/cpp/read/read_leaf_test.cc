// Leaves and scans of the row pipeline over a small store.
#include <gtest/gtest.h>

#include "exec/read/exec_op.h"
#include "exec/read/leaf.h"
#include "exec/read/pipeline.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"
#include "graph/write.h"
#include "own_query.h"

namespace quilfen::read {
namespace {

using logical::LogicalPlan;
using parser::Expr;

// Checks the plan nodes that produce rows from nothing but a plan: the id seek through eval_leaf,
// which returns its rows in one go, and the label scan through instantiate_plan and repeated
// next_batch calls. SetUp wraps the store in a graph and makes a layout with the single name n,
// the one the plans bind. Tests that need nodes add them before their first ctx() call, which
// builds the query that later contexts share. The last test needs no rows and checks how keys of
// different types compare.
class LeafTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    layout_ = std::make_shared<binding::SlotLayout>();
    layout_->add("n");
  }

  uint64_t add(const std::vector<std::string>& labels) {
    auto id = graph::write(
        g_,
        [&](graph::WriteScope& s) {
          return txn::create_node(*g_.store, s.txn, labels, Value::map(ValueMap{}));
        },
        [](graph::GraphError e) { return e; });
    EXPECT_TRUE(id);
    return *id;
  }

  PipelineContext ctx() {
    if (!own_) own_.emplace(g_, params_);
    return PipelineContext(own_->query, layout_);
  }
  std::optional<testing::OwnQuery> own_;

  size_t seek(Expr id, std::optional<std::string> label = std::nullopt) {
    LogicalPlan plan = LogicalPlan::NodeByIdSeek{"n", std::move(label), std::move(id)};
    auto rows = eval_leaf(ctx(), plan);
    EXPECT_TRUE(rows) << rows.error();
    // No test expects 99 rows, so a failed seek can't pass for one that found nothing.
    return rows ? rows->size() : 99;
  }

  static Expr lit(parser::Literal l) { return Expr::Literal{std::move(l)}; }

  graph::Graph g_;
  ValueMap params_;
  std::shared_ptr<binding::SlotLayout> layout_;
};

// The seek finds what id(n) = key keeps: an integral double names its node.
TEST_F(LeafTest, IdSeekTakesTheValuesThatEqualAnId) {
  add({"A"});
  uint64_t b = add({"B"});
  // The literals below rely on this numbering: the A node took id 0 and the B node id 1.
  ASSERT_EQ(b, 1u);
  EXPECT_EQ(seek(lit(parser::Literal::Int{1})), 1u);
  EXPECT_EQ(seek(lit(parser::Literal::Float{1.0})), 1u);
  EXPECT_EQ(seek(lit(parser::Literal::Float{1.5})), 0u);
  EXPECT_EQ(seek(lit(parser::Literal::Float{-1.0})), 0u);
  EXPECT_EQ(seek(lit(parser::Literal::Int{-1})), 0u);
  EXPECT_EQ(seek(lit(parser::Literal::Str{"1"})), 0u);
  EXPECT_EQ(seek(lit(parser::Literal::Null{})), 0u);
  EXPECT_EQ(seek(lit(parser::Literal::Int{7})), 0u);  // not stored
  // The label narrows the seek: node 1 carries only B, so asking for A gives zero rows and no
  // error.
  EXPECT_EQ(seek(lit(parser::Literal::Int{1}), "B"), 1u);
  EXPECT_EQ(seek(lit(parser::Literal::Int{1}), "A"), 0u);
  // A key of the wrong type matches nothing, but a key that can't be evaluated is an error.
  LogicalPlan by_var = LogicalPlan::NodeByIdSeek{"n", std::nullopt, Expr::variable("m")};
  auto failed = eval_leaf(ctx(), by_var);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "unbound variable: m");
}

TEST_F(LeafTest, ScanHandsOutBatchesOf256ThenStaysEmpty) {
  for (int i = 0; i < 600; ++i) add({"P"});
  auto op = instantiate_plan(LogicalPlan::LabelScan{"n", std::string("P")}, {});
  std::vector<size_t> sizes;
  // 600 rows are 256 + 256 + 88; the last two calls go past the end and must still succeed with
  // empty batches.
  for (int i = 0; i < 5; ++i) {
    auto batch = next_batch(*op, ctx());
    ASSERT_TRUE(batch);
    sizes.push_back(batch->size());
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{256, 256, 88, 0, 0}));
}

TEST_F(LeafTest, RestrictedScanWithoutLabelReadsNoStorage) {
  // Nothing was added to the store, so both rows can only come from the restriction, and they come
  // out in ascending id order.
  IdRestrictions r{{"n", {42, 7}}};
  auto op = instantiate_plan(LogicalPlan::LabelScan{"n", std::nullopt}, r);
  auto batch = next_batch(*op, ctx());
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(*(*batch)[0].get("n")->node_id(), 7u);
  EXPECT_EQ(*(*batch)[1].get("n")->node_id(), 42u);
}

TEST_F(LeafTest, KeyValueTests) {
  EXPECT_TRUE(key_values_equal(Value::uint(1), Value::real(1.0)));
  EXPECT_FALSE(key_values_equal(Value::uint(1), Value::string("1")));
  EXPECT_EQ(key_values_compare(Value::uint(2), Value::real(1.5)), 1);
  EXPECT_EQ(key_values_compare(Value::uint(2), Value::string("a")), 2);
  EXPECT_FALSE(index::lookup_value_of(Value::null()));
  // UINT64_MAX doesn't fit a signed 64-bit integer, and its lookup value is a double.
  EXPECT_TRUE(std::holds_alternative<double>(*index::lookup_value_of(Value::uint(UINT64_MAX))));
}

}  // namespace
}  // namespace quilfen::read
