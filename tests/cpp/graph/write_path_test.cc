// The one write path: commit or abort, then what each kind of change
// publishes (data version, snapshot change log, column-cache dirty logs,
// pending-write count), nesting through the statement context, and the
// context's interrupt.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/try.h"
#include "graph/graph.h"
#include "graph/node.h"
#include "graph/test_util.h"
#include "graph/txn/txn.h"
#include "graph/write.h"

namespace quilfen {
namespace {

using csr::EdgePair;
using graph::Result;
using graph::WriteScope;

// What one write published, read and then cleared so the next write starts
// from empty logs.
struct Published {
  uint64_t versions = 0;  // data version advance
  uint64_t writes = 0;    // pending-write count advance
  std::vector<uint64_t> changed_nodes;
  std::vector<EdgePair> added, removed;
  bool full = false;
  std::vector<uint64_t> node_dirty, edge_dirty;
  bool node_invalid = false, edge_invalid = false;
};

class WritePathTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    g_ = graph::Graph::over(store_);
    ctx_.emplace(g_);
    mark();
  }

  void mark() {
    version_ = g_.csr->data_version.load();
    writes_ = g_.csr->pending_writes.load();
  }

  Published take() {
    Published p;
    p.versions = g_.csr->data_version.load() - version_;
    p.writes = g_.csr->pending_writes.load() - writes_;
    auto log = g_.csr->pending.copy();
    p.changed_nodes = log.changed_nodes;
    p.added = log.added_edges;
    p.removed = log.removed_edges;
    p.full = log.full;
    csr::clear_pending(*g_.csr);
    auto nodes = g_.node_columns->take_dirty();
    auto edges = g_.edge_columns->take_dirty();
    p.node_dirty = nodes.dirty_ids;
    p.node_invalid = nodes.invalidated;
    p.edge_dirty = edges.dirty_ids;
    p.edge_invalid = edges.invalidated;
    mark();
    EXPECT_EQ(g_.write_lock->count(), 0u);
    return p;
  }

  // Every write of a test is one of its statement's: a write inside
  // another joins it.
  template <typename Work>
  auto run(Work work) {
    return graph::write(*ctx_, work);
  }

  Result<uint64_t> add_node(const char* label, const char* props = "{}") {
    return run([&](WriteScope& s) -> Result<uint64_t> {
      std::vector<std::string> labels{label};
      QF_ASSIGN_OR_RETURN(uint64_t id,
                          txn::create_node(s.store(), s.txn, labels, testing::J(props)));
      s.node_created(id);
      return id;
    });
  }

  graph::Graph g_;
  std::optional<graph::StatementContext> ctx_;
  uint64_t version_ = 0, writes_ = 0;
};

TEST_F(WritePathTest, EachKindOfChangePublishesItsRecord) {
  uint64_t a = *add_node("P");
  Published p = take();
  EXPECT_EQ(p.versions, 1u);
  EXPECT_EQ(p.writes, 1u);
  EXPECT_EQ(p.changed_nodes, std::vector<uint64_t>{a});
  EXPECT_EQ(p.node_dirty, std::vector<uint64_t>{a});
  EXPECT_TRUE(p.edge_dirty.empty() && p.added.empty() && !p.full);

  // A batch: one transaction, every item counted and logged in order.
  auto batch = run([&](WriteScope& s) -> Result<std::vector<uint64_t>> {
    uint64_t b, c;
    std::vector<std::string> labels{"P"};
    QF_ASSIGN_OR_RETURN(b, txn::create_node(s.store(), s.txn, labels, testing::J("{}")));
    s.node_created(b);
    QF_ASSIGN_OR_RETURN(c, txn::create_node(s.store(), s.txn, labels, testing::J("{}")));
    s.node_created(c);
    QF_ASSIGN_OR_RETURN(uint64_t e,
                        txn::create_edge(s.store(), s.txn, b, c, "R", testing::J("{}")));
    s.edge_created(e, b, c);
    return std::vector<uint64_t>{b, c, e};
  });
  ASSERT_TRUE(batch) << batch.error().to_string();
  uint64_t b = (*batch)[0], c = (*batch)[1], e = (*batch)[2];
  p = take();
  EXPECT_EQ(p.versions, 3u);
  EXPECT_EQ(p.writes, 3u);
  EXPECT_EQ(p.changed_nodes, (std::vector<uint64_t>{b, c}));
  EXPECT_EQ(p.added, (std::vector<EdgePair>{{b, c}}));
  EXPECT_EQ(p.node_dirty, (std::vector<uint64_t>{b, c}));
  EXPECT_EQ(p.edge_dirty, std::vector<uint64_t>{e});

  // Property updates dirty the columns only; the adjacency log is untouched.
  ASSERT_TRUE(run([&](WriteScope& s) -> Result<void> {
    QF_TRY(txn::update_node(s.store(), s.txn, a, testing::J(R"({"x":1})")));
    s.node_updated(a);
    QF_TRY(txn::update_edge(s.store(), s.txn, e, testing::J(R"({"w":2})")));
    s.edge_updated(e);
    return {};
  }));
  p = take();
  EXPECT_EQ(p.versions, 2u);
  EXPECT_TRUE(p.changed_nodes.empty() && p.added.empty());
  EXPECT_EQ(p.node_dirty, std::vector<uint64_t>{a});
  EXPECT_EQ(p.edge_dirty, std::vector<uint64_t>{e});

  // A label change is counted but logged nowhere; with no snapshot built
  // yet, it counts toward no rebuild either.
  ASSERT_TRUE(run([&](WriteScope& s) -> Result<void> {
    QF_TRY(node::add_label(s.store(), s.txn, a, "Q"));
    s.other_change();
    return {};
  }));
  p = take();
  EXPECT_EQ(p.versions, 1u);
  EXPECT_EQ(p.writes, 0u);
  EXPECT_TRUE(p.changed_nodes.empty() && p.node_dirty.empty() && !p.node_invalid);

  // Removing an edge logs its pair and invalidates the edge columns only.
  g_.node_columns->note_dirty(99);  // survives: node columns are not invalidated
  ASSERT_TRUE(run([&](WriteScope& s) -> Result<void> {
    QF_ASSIGN_OR_RETURN(auto removed, node::delete_edge(s.store(), s.txn, e));
    EXPECT_TRUE(removed);
    s.edge_removed(removed->first, removed->second);
    return {};
  }));
  p = take();
  EXPECT_EQ(p.versions, 1u);
  EXPECT_EQ(p.removed, (std::vector<EdgePair>{{b, c}}));
  EXPECT_TRUE(p.edge_invalid);
  EXPECT_FALSE(p.node_invalid);
  EXPECT_EQ(p.node_dirty, std::vector<uint64_t>{99});

  // Deleting a node asks for a full rebuild and invalidates both caches.
  ASSERT_TRUE(run([&](WriteScope& s) -> Result<void> {
    QF_TRY(node::delete_node(s.store(), s.txn, b));
    s.node_deleted();
    return {};
  }));
  p = take();
  EXPECT_EQ(p.versions, 1u);
  EXPECT_EQ(p.writes, 1u);
  EXPECT_TRUE(p.full && p.node_invalid && p.edge_invalid);
  EXPECT_FALSE(*node::get_node(store(), b));
}

TEST_F(WritePathTest, FailedAndEmptyWritesPublishNothing) {
  uint64_t a = *add_node("P");
  take();

  // The work fails after writing: everything it wrote is gone.
  auto failed = run([&](WriteScope& s) -> Result<uint64_t> {
    std::vector<std::string> labels{"P"};
    QF_ASSIGN_OR_RETURN(uint64_t n, txn::create_node(s.store(), s.txn, labels, testing::J("{}")));
    s.node_created(n);
    QF_ASSIGN_OR_RETURN(uint64_t e,
                        txn::create_edge(s.store(), s.txn, n, 12345, "R", testing::J("{}")));
    s.edge_created(e, n, 12345);
    return e;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "node 12345 not found");
  Published p = take();
  EXPECT_EQ(p.versions, 0u);
  EXPECT_EQ(p.writes, 0u);
  EXPECT_TRUE(p.changed_nodes.empty() && p.node_dirty.empty());
  EXPECT_FALSE(*node::get_node(store(), a + 1));

  // An empty batch commits but moves nothing.
  ASSERT_TRUE(run([](WriteScope&) -> Result<std::vector<uint64_t>> { return {}; }));
  p = take();
  EXPECT_EQ(p.versions, 0u);
  EXPECT_EQ(p.writes, 0u);
}

TEST_F(WritePathTest, NestedWritesJoinTheOuterOne) {
  std::vector<uint64_t> ids;
  auto outer = run([&](WriteScope& s) -> Result<void> {
    QF_ASSIGN_OR_RETURN(uint64_t inner, add_node("In"));  // same transaction, no commit yet
    ids.push_back(inner);
    // A statement run from inside this one (its context made from this
    // one's) joins the write too.
    const graph::StatementContext replayed(*ctx_, g_);
    auto more = graph::write(replayed, [&](WriteScope& t) -> Result<uint64_t> {
      EXPECT_EQ(&t, &s);
      std::vector<std::string> labels{"Replayed"};
      return txn::create_node(t.store(), t.txn, labels, testing::J("{}"));
    });
    if (!more) return std::unexpected(more.error());
    s.node_created(*more);
    ids.push_back(*more);
    EXPECT_EQ(g_.csr->data_version.load(), version_);
    EXPECT_EQ(s.created_node_ids, ids);
    EXPECT_EQ(g_.write_lock->count(), 1u);
    return {};
  });
  ASSERT_TRUE(outer) << outer.error().to_string();
  Published p = take();
  EXPECT_EQ(p.versions, 2u);
  EXPECT_EQ(p.changed_nodes, ids);
  for (uint64_t id : ids) EXPECT_TRUE(*node::get_node(store(), id));

  // An inner failure the outer work ignores still fails the whole write.
  auto ignored = run([&](WriteScope&) -> Result<void> {
    EXPECT_TRUE(add_node("Kept"));
    EXPECT_FALSE(run([](WriteScope&) -> Result<void> {
      return std::unexpected(graph::GraphError::invalid_argument("no"));
    }));
    return {};
  });
  ASSERT_FALSE(ignored);
  EXPECT_EQ(ignored.error().kind(), graph::GraphError::Kind::Internal);
  p = take();
  EXPECT_EQ(p.versions, 0u);
  EXPECT_EQ(*store().nodes_with_label("Kept"), std::vector<uint64_t>{});
}

// A write begun by the thread that holds the write lock, with a context
// that does not carry the running write, fails at once: it never waits for
// LMDB's writer lock, which its own thread holds.
TEST_F(WritePathTest, AWriteWithoutTheRunningWritesContextFailsInsteadOfWaiting) {
  auto outer = run([&](WriteScope&) -> Result<uint64_t> {
    QF_ASSIGN_OR_RETURN(uint64_t id, add_node("Outer"));
    const graph::StatementContext unrelated(g_);
    auto via_context = graph::write(unrelated, [](WriteScope&) -> Result<void> {
      ADD_FAILURE() << "the work of a write without its scope ran";
      return {};
    });
    auto via_graph = graph::write(g_, [](WriteScope&) -> Result<void> { return {}; });
    for (const auto& stray : {via_context, via_graph}) {
      EXPECT_FALSE(stray);
      if (stray) continue;
      EXPECT_EQ(stray.error().kind(), graph::GraphError::Kind::Internal);
      EXPECT_NE(stray.error().to_string().find("without the running write's statement context"),
                std::string::npos)
          << stray.error().to_string();
    }
    EXPECT_EQ(g_.write_lock->count(), 1u);
    return id;
  });
  // The outer write is untouched by the stray ones.
  ASSERT_TRUE(outer) << outer.error().to_string();
  EXPECT_EQ(take().versions, 1u);
  EXPECT_TRUE(*node::get_node(store(), *outer));
}

// The wait for another thread's write and the check before the commit ask
// the context's interrupt; no interrupt is installed on the thread.
TEST_F(WritePathTest, TheContextsInterruptStopsTheWaitAndTheCommit) {
  std::promise<void> held, release;
  std::thread holder([&] {
    auto r = graph::write(g_, [&](WriteScope&) -> Result<void> {
      held.set_value();
      // Bounded, so that a wait that misses the interrupt fails the test
      // instead of hanging it.
      release.get_future().wait_for(std::chrono::seconds(5));
      return {};
    });
    EXPECT_TRUE(r);
  });
  held.get_future().wait();
  base::Interrupt stopped;
  stopped.request();
  const graph::StatementContext waiting(g_, &stopped);
  const auto started = std::chrono::steady_clock::now();
  auto gave_up = graph::write(waiting, [](WriteScope&) -> Result<void> {
    ADD_FAILURE() << "ran although its statement was asked to stop";
    return {};
  });
  const auto waited = std::chrono::steady_clock::now() - started;
  release.set_value();
  holder.join();
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().kind(), graph::GraphError::Kind::Interrupted);
  EXPECT_LT(waited, std::chrono::seconds(4));

  // Asked to stop while the work runs: the work's writes are not committed.
  base::Interrupt later;
  const graph::StatementContext writing(g_, &later);
  take();
  auto stopped_late = graph::write(writing, [&](WriteScope& s) -> Result<void> {
    std::vector<std::string> labels{"Late"};
    QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(s.store(), s.txn, labels, testing::J("{}")));
    s.node_created(id);
    later.request();
    return {};
  });
  ASSERT_FALSE(stopped_late);
  EXPECT_EQ(stopped_late.error().kind(), graph::GraphError::Kind::Interrupted);
  EXPECT_EQ(take().versions, 0u);
  EXPECT_EQ(*store().nodes_with_label("Late"), std::vector<uint64_t>{});
}

// The caller is polled once more right before the commit, however recently
// it was polled; once the commit has begun a stop is no longer heard, until
// the next write of the same statement.
TEST_F(WritePathTest, TheLastLookBeforeTheCommitPollsTheCaller) {
  auto create = [](WriteScope& s, const char* label) -> Result<void> {
    std::vector<std::string> labels{label};
    QF_ASSIGN_OR_RETURN(uint64_t id, txn::create_node(s.store(), s.txn, labels, testing::J("{}")));
    s.node_created(id);
    return {};
  };
  take();
  // Ctrl-C right after the work's last look, within the poll interval.
  bool signalled = false;
  base::Interrupt ctrl_c([&] { return signalled; });
  const graph::StatementContext stopped_ctx(g_, &ctrl_c);
  auto stopped = graph::write(stopped_ctx, [&](WriteScope& s) -> Result<void> {
    QF_TRY(create(s, "Late"));
    QF_TRY(stopped_ctx.check_interrupt());
    signalled = true;
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), graph::GraphError::Kind::Interrupted);
  EXPECT_EQ(take().versions, 0u);
  EXPECT_EQ(*store().nodes_with_label("Late"), std::vector<uint64_t>{});

  // Ctrl-C once the commit began: the write completes and keeps its value.
  bool late = false;
  base::Interrupt after([&] { return late; });
  const graph::StatementContext ctx(g_, &after);
  auto kept = graph::write(ctx, [&](WriteScope& s) { return create(s, "Kept"); });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(after.committing());
  late = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));  // past the poll interval
  EXPECT_FALSE(ctx.interrupted());
  EXPECT_EQ(store().nodes_with_label("Kept")->size(), 1u);
  // The next write of the statement hears it.
  auto next = graph::write(ctx, [&](WriteScope& s) { return create(s, "Next"); });
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), graph::GraphError::Kind::Interrupted);
  EXPECT_EQ(*store().nodes_with_label("Next"), std::vector<uint64_t>{});
}

// Callers with another error type name how the path's own failures reach
// them.
TEST_F(WritePathTest, WorkWithItsOwnErrorType) {
  auto r = graph::write(
      g_, [](WriteScope&) -> std::expected<int, std::string> { return std::unexpected("bad"); },
      [](const graph::GraphError& e) { return e.to_string(); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "bad");
  EXPECT_EQ(take().versions, 0u);
}

}  // namespace
}  // namespace quilfen
