// An operator that has answered its last batch stays ended: pulling it
// again answers empty without asking its inputs, so a long chain of
// operators that each pull once more after their input ended costs one
// pull per operator. Rewinding a branch (an optional expansion feeding it
// the next batch) opens the whole chain again.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "exec/read/exec_op.h"
#include "exec/read/pipeline.h"
#include "graph/graph.h"
#include "graph/test_util.h"
#include "own_query.h"

namespace quilfen::read {
namespace {

class EndedInputTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
  }
  graph::Graph g_;
};

TEST_F(EndedInputTest, AnEndedChainIsNotAskedAgainUntilRewound) {
  auto layout = std::make_shared<binding::SlotLayout>();
  const testing::OwnQuery own(g_, ValueMap{});
  PipelineContext ctx(own.query, layout);

  // Three limits over an argument, as an optional expansion's branch is
  // built over the rows it is fed.
  auto bottom = std::make_unique<ExecOp>(ExecOp::Argument{});
  ExecOp::Argument* argument = &std::get<ExecOp::Argument>(bottom->v);
  std::unique_ptr<ExecOp> top = std::move(bottom);
  for (int i = 0; i < 3; ++i) {
    top = std::make_unique<ExecOp>(ExecOp::Limit{std::move(top), 0, 100});
  }
  auto pull_rows = [&]() -> size_t {
    size_t rows = 0;
    for (;;) {
      auto batch = next_batch(*top, ctx);
      EXPECT_TRUE(batch) << batch.error();
      if (!batch || batch->empty()) return rows;
      rows += batch->size();
    }
  };

  argument->rows.emplace_back(layout);
  argument->rows.emplace_back(layout);
  EXPECT_EQ(pull_rows(), 2u);

  // Rows that reach the ended chain without a rewind are not asked for.
  argument->rows.emplace_back(layout);
  EXPECT_EQ(pull_rows(), 0u);
  EXPECT_EQ(argument->rows.size(), 1u);

  // A rewound chain is pulled through again.
  rewind_branch(*top);
  EXPECT_EQ(pull_rows(), 1u);
  EXPECT_TRUE(argument->rows.empty());
}

}  // namespace
}  // namespace quilfen::read
