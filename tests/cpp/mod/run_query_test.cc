/*
 * Checks how a query body runs on its own execution thread, how the row pipeline switch is read
 * from the environment, and how run_query uses the caller's context. Failures of the thread itself
 * come back as execution errors, in the same result type as errors from the body.
 */
#include "exec/mod/run_query.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <stdexcept>
#include <thread>

#include "base/interrupt.h"
#include "exec/mod/row_pipeline.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "graph/test_util.h"
#include "own_query.h"

namespace quilfen::exec {
namespace {

TEST(ExecutionThreadTest, FailureTexts) {
  // 2^60 bytes is more than can be reserved, so the thread never starts and the body does not run.
  auto spawn = run_on_execution_thread([] { return ExecResult(QueryResult::empty()); }, nullptr,
                                       size_t{1} << 60);
  ASSERT_FALSE(spawn);
  EXPECT_EQ(spawn.error(),
            CypherError::execution("failed to spawn execution thread: Cannot allocate memory"));

  // An exception that left a thread function would end the process. It becomes a fixed text
  // instead, and "boom" does not appear in it.
  auto panic = run_on_execution_thread([]() -> ExecResult { throw std::runtime_error("boom"); });
  ASSERT_FALSE(panic);
  EXPECT_EQ(panic.error(), CypherError::execution("execution thread panicked"));
  EXPECT_EQ(panic.error().display(), "execution error: execution thread panicked");
}

TEST(ExecutionThreadTest, ReturnsTheBodysResult) {
  auto r = run_on_execution_thread([&] {
    QueryResult result;
    result.columns = {"x"};
    return ExecResult(result);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->columns, std::vector<std::string>{"x"});

  // An error the body returns keeps its kind and message, unlike a thrown exception.
  auto failed = run_on_execution_thread([] {
    return ExecResult(std::unexpected(CypherError{CypherError::Kind::Math, "m"}));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (CypherError{CypherError::Kind::Math, "m"}));
}

TEST(RowPipelineSwitchTest, EnvironmentValues) {
  EXPECT_FALSE(row_pipeline_value(nullptr));
  EXPECT_FALSE(row_pipeline_value(""));
  EXPECT_FALSE(row_pipeline_value("0"));
  // The value is not trimmed or read as a number or a boolean: anything but unset, empty or
  // exactly "0" turns the switch on, even "false" and "00".
  for (const char* on : {"1", "true", "false", "00", "0 ", " 0", "\xff"}) {
    EXPECT_TRUE(row_pipeline_value(on)) << on;
  }
}

// Each check runs on a new thread because the first read fixes the value for that thread. The
// second thread starts after the change to "0" and so sees the switch off.
TEST(RowPipelineSwitchTest, ReadOncePerThread) {
  std::thread([] {
    ::setenv("QUILFEN_ROW_PIPELINE_ONLY", "1", 1);
    EXPECT_TRUE(row_pipeline_only());
    ::setenv("QUILFEN_ROW_PIPELINE_ONLY", "0", 1);
    EXPECT_TRUE(row_pipeline_only());
  }).join();
  std::thread([] { EXPECT_FALSE(row_pipeline_only()); }).join();
  ::unsetenv("QUILFEN_ROW_PIPELINE_ONLY");
}

// A text runs as the statement whose context the caller gives (the Python
// method's frame makes the one context of a query): what its operators
// measure reaches that context's counters, and a stop asked of its
// interrupt ends the text.
class RunQueryContextTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // The base class goes first, since the graph is laid over its store_.
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
  }
  graph::Graph g_;
};

TEST_F(RunQueryContextTest, RunsAsTheCallersStatement) {
  ASSERT_TRUE(
      testing::run_own(g_, "UNWIND range(1, 10) AS i CREATE (:P {k: i})-[:R]->(:Q)", Params{}));
  RowPipelineOverride rows(true);
  // Declared before the context, which is given its address.
  graph::StatementCounters counters;
  const graph::StatementContext ctx(g_, nullptr, &counters);
  auto r = run_query(ctx, "MATCH (a:P)-[:R]->(b) RETURN count(b)", Params{});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_GT(counters.neighbour_lookups.load(), 0u);

  base::Interrupt stop;
  // The stop is requested before the query starts, so the test does not depend on timing. The long
  // range leaves plenty of work to interrupt.
  stop.request();
  const graph::StatementContext stopped(g_, &stop);
  auto s = run_query(stopped, "UNWIND range(1, 100000000) AS i RETURN count(i)", Params{});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().display().find(base::kInterruptedMessage), std::string::npos)
      << s.error().display();
}

}  // namespace
}  // namespace quilfen::exec
