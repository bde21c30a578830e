// Publication and the background rebuild: when a rebuild starts, what it
// publishes, what a failure leaves behind, and the bounded change log.
#include "csr/build.h"
#include "csr/csr_fixture.h"
#include "graph/snapshot_refresh.h"

namespace quilfen {
namespace {

using testing::CsrTest;

class SnapshotStateTest : public CsrTest {};

TEST_F(SnapshotStateTest, ThousandthWriteStartsExactlyOneRebuild) {
  for (int i = 0; i < 999; ++i) node();
  EXPECT_EQ(state().rebuild_threads_started.load(), 0u);
  EXPECT_EQ(state().snapshots_published.load(), 0u);
  node();
  EXPECT_EQ(state().rebuild_threads_started.load(), 1u);
  csr::wait_for_rebuild(state());
  EXPECT_EQ(state().rebuild_threads_started.load(), 1u);
  EXPECT_EQ(state().snapshots_published.load(), 1u);
  EXPECT_EQ(state().load()->node_count(), 1000u);
  EXPECT_EQ(state().built_version.load(), state().data_version.load());
  EXPECT_EQ(state().pending_writes.load(), 0u);
  EXPECT_FALSE(state().rebuild_running.load());
  EXPECT_TRUE(state().pending.empty());
}

TEST_F(SnapshotStateTest, OneBatchOfAThousandStartsOneRebuild) {
  nodes(1000);
  EXPECT_EQ(state().rebuild_threads_started.load(), 1u);
  csr::wait_for_rebuild(state());
  EXPECT_EQ(state().load()->node_count(), 1000u);
}

// Writes that arrive while an iteration is held back: 1000 or more make the
// thread run once more, fewer do not.
TEST_F(SnapshotStateTest, WritesDuringAnIterationDecideTheNextOne) {
  struct Case {
    size_t more;
    uint64_t iterations;
  } cases[] = {{2500, 2}, {999, 1}};
  for (const auto& c : cases) {
    const uint64_t published = state().snapshots_published.load();
    const uint64_t started = state().rebuild_threads_started.load();
    {
      std::lock_guard<std::mutex> hold(state().rebuild_lock);
      nodes(1000);
      nodes(c.more);
    }
    csr::wait_for_rebuild(state());
    EXPECT_EQ(state().rebuild_threads_started.load(), started + 1) << c.more;
    EXPECT_EQ(state().snapshots_published.load(), published + c.iterations) << c.more;
    // What no iteration covered stays pending.
    EXPECT_EQ(state().pending_writes.load(), c.iterations == 2 ? 0 : c.more) << c.more;
    state().pending_writes.store(0);
  }
}

TEST_F(SnapshotStateTest, StaleReaderRebuildsSynchronously) {
  nodes(999);
  EXPECT_EQ(state().load()->node_count(), 0u);  // nothing published yet
  auto s = current();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->node_count(), 999u);
  EXPECT_EQ(state().rebuild_threads_started.load(), 0u);
  // A fresh snapshot is not built again.
  auto again = current();
  EXPECT_EQ(again.get(), s.get());
  // The refresh leaves the counters and the log to the background rebuild.
  EXPECT_EQ(state().pending_writes.load(), 999u);
  EXPECT_FALSE(state().pending.empty());
}

TEST_F(SnapshotStateTest, ReaderKeepsItsSnapshotAcrossPublication) {
  auto ids = nodes(3);
  edge(ids[0], ids[1]);
  auto old = current();
  ASSERT_TRUE(old);
  const std::vector<uint64_t> old_targets(old->out_targets.begin(), old->out_targets.end());
  edge(ids[1], ids[2]);
  nodes(1000);  // starts a background rebuild
  csr::wait_for_rebuild(state());
  auto fresh = state().load();
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_EQ(fresh->node_count(), 1003u);
  EXPECT_EQ(fresh->edge_count(), 2u);
  EXPECT_EQ(old->node_count(), 3u);
  EXPECT_EQ(old->edge_count(), 1u);
  EXPECT_EQ(std::vector<uint64_t>(old->out_targets.begin(), old->out_targets.end()), old_targets);
}

TEST_F(SnapshotStateTest, FailedBackgroundBuildPublishesNothing) {
  auto before = current();
  const uint64_t published = state().snapshots_published.load();
  uint64_t n = node();
  put_raw_adjacency(n, std::string(19, 'x'));
  nodes(999);
  EXPECT_EQ(state().rebuild_threads_started.load(), 1u);
  csr::wait_for_rebuild(state());
  EXPECT_EQ(state().snapshots_published.load(), published);
  EXPECT_EQ(state().load().get(), before.get());
  EXPECT_TRUE(state().pending.copy().full);
  EXPECT_TRUE(state().rebuild_error.load());
  EXPECT_FALSE(state().rebuild_running.load());
  EXPECT_EQ(state().rebuild_quota.load(), 0u);
  EXPECT_GE(state().pending_writes.load(), 1000u);
  // A synchronous refresh reports the fault and publishes nothing either.
  auto r = csr::refresh_if_stale(graph_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "corrupt storage: AdjEntry value is not exactly 20 bytes");
  EXPECT_EQ(state().load().get(), before.get());
  // The next reported write tries again.
  node();
  EXPECT_EQ(state().rebuild_threads_started.load(), 2u);
  csr::wait_for_rebuild(state());
}

TEST_F(SnapshotStateTest, FirstRefreshSeesDataOfAnEarlierHandle) {
  auto ids = nodes(4);
  edge(ids[0], ids[1]);
  graph::Graph reopened = graph::Graph::over(store_);
  auto s = csr::current_snapshot(reopened);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->node_count(), 4u);
  EXPECT_EQ((*s)->edge_count(), 1u);
}

TEST_F(SnapshotStateTest, RefreshSnapshotResetsCountersAndLog) {
  nodes(10);
  ASSERT_TRUE(graph::refresh_snapshot(graph_));
  EXPECT_EQ(state().load()->node_count(), 10u);
  EXPECT_EQ(state().pending_writes.load(), 0u);
  EXPECT_TRUE(state().pending.empty());
  EXPECT_EQ(state().built_version.load(), state().data_version.load());
}

TEST(ChangeLog, FallsBackToFullPastItsCap) {
  csr::SnapshotState s;
  for (size_t i = 0; i < csr::kChangeLogCap; ++i) s.pending.record_added_edge(i, i);
  EXPECT_FALSE(s.pending.copy().full);
  csr::record_changes(s, {{1, 2}, {}, {}, false});
  auto c = s.pending.copy();
  EXPECT_TRUE(c.full);
  EXPECT_TRUE(c.added_edges.empty());
  EXPECT_TRUE(c.changed_nodes.empty());
  // Full: further items are not listed; a clear starts over.
  csr::record_node_change(s, 3);
  EXPECT_TRUE(s.pending.copy().changed_nodes.empty());
  csr::clear_pending(s);
  csr::record_node_change(s, 3);
  EXPECT_EQ(s.pending.copy().changed_nodes, std::vector<uint64_t>{3});
}

}  // namespace
}  // namespace quilfen
