// The in-memory parts of the graph handle: the re-entrant write lock, the
// snapshot change log and write counting, and the column-cache dirty log.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "columns/column_cache.h"
#include "graph/graph.h"
#include "graph/snapshots.h"
#include "graph/write_lock.h"

namespace quilfen {
namespace {

TEST(WriteLock, ReentrantForOwnerAndExclusiveForOthers) {
  graph::WriteLock lock;
  ASSERT_TRUE(lock.lock());
  // The owner locks twice, so count() is a depth and two unlocks are needed before another thread
  // can enter.
  ASSERT_TRUE(lock.lock());
  EXPECT_EQ(lock.count(), 2u);
  EXPECT_TRUE(lock.held_by_current_thread());

  std::atomic<bool> other_got_it{false};
  std::thread other([&] {
    auto g = graph::WriteGuard::acquire(lock);
    ASSERT_TRUE(g);
    other_got_it = true;
  });
  lock.unlock();
  // The pause gives the other thread time to reach the lock. A slow start cannot fail the next
  // check, since the flag stays false until the guard is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(other_got_it.load());  // still held once
  lock.unlock();
  // The join waits until the guard in the thread has gone out of scope, which is what brings the
  // count back to 0 below.
  other.join();
  EXPECT_TRUE(other_got_it.load());
  EXPECT_EQ(lock.count(), 0u);
  EXPECT_FALSE(lock.held_by_current_thread());
}

TEST(WriteLock, SerialisesWriters) {
  graph::WriteLock lock;
  int counter = 0;  // guarded only by the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto outer = graph::WriteGuard::acquire(lock);
        // Each round goes to depth 2 and back to 0 as the guards are destroyed in reverse order.
        // If re-entry blocked, the test would hang here.
        auto inner = graph::WriteGuard::acquire(lock);  // re-entry
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  // 8 threads times 2000 rounds; an update lost through overlapping writers would give a smaller
  // number.
  EXPECT_EQ(counter, 16000);
}

// A waiter whose stop function answers true gives up without the lock;
// the others still get it in turn.
TEST(WriteLock, WaiterGivesUpWhenAskedToStop) {
  graph::WriteLock lock;
  ASSERT_TRUE(lock.lock());
  std::atomic<bool> plain_got_it{false};
  std::thread plain([&] {
    auto g = graph::WriteGuard::acquire(lock);
    ASSERT_TRUE(g);
    plain_got_it = true;
  });
  std::atomic<int> asked{0};
  std::thread stopping([&] {
    // The stop function is asked repeatedly while waiting: calls one and two answer false, call
    // three answers true and ends the wait with kStopped.
    auto r = lock.lock([&] { return ++asked == 3; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), graph::WriteLock::kStopped);
  });
  // This join comes before the unlock, so the waiter can only have returned by giving up.
  // Unlocking first could let it take the lock instead.
  stopping.join();
  EXPECT_EQ(asked.load(), 3);
  EXPECT_FALSE(plain_got_it.load());
  lock.unlock();
  plain.join();
  EXPECT_TRUE(plain_got_it.load());
  EXPECT_EQ(lock.count(), 0u);
}

TEST(SnapshotState, OpeningState) {
  // With a null store only the in-memory parts of the handle can be used, which is all these tests
  // touch.
  graph::Graph g = graph::Graph::over(nullptr);
  csr::SnapshotState& s = *g.csr;
  // The two versions start apart, 1 against 0, although an empty snapshot can already be loaded.
  EXPECT_EQ(s.data_version.load(), 1u);
  EXPECT_EQ(s.built_version.load(), 0u);
  EXPECT_EQ(s.pending_writes.load(), 0u);
  EXPECT_FALSE(s.rebuild_running.load());
  EXPECT_FALSE(s.rebuild_error.load());
  EXPECT_TRUE(s.pending.empty());
  auto snap = s.load();
  EXPECT_EQ(snap->node_count(), 0u);
  // Offsets hold one more entry than there are nodes, so zero nodes still need a single 0.
  EXPECT_EQ(snap->out_offsets, std::vector<uint64_t>{0});
  EXPECT_EQ(snap->in().offsets, std::vector<uint64_t>{0});
  EXPECT_FALSE(snap->weights.has_value());
  EXPECT_EQ(g.thread_count->load(), 0u);
  EXPECT_EQ(g.matrices->matrices, nullptr);
  EXPECT_EQ(g.edge_stats->stats, nullptr);
  EXPECT_TRUE(g.node_columns->is_current_log());
}

TEST(SnapshotState, ChangeLogKeepsOrderAndFullFlag) {
  graph::Graph g = graph::Graph::over(nullptr);
  csr::SnapshotState& s = *g.csr;
  csr::record_changes(s, {});  // empty: nothing
  EXPECT_TRUE(s.pending.empty());
  csr::record_node_change(s, 7);
  s.pending.record_added_edge(1, 2);
  // The fields are changed nodes, added edges, removed edges and the full flag. Batches append
  // behind single records, so node 7 stays ahead of 8 and 9.
  csr::record_changes(s, {{8, 9}, {{3, 4}}, {{5, 6}}, false});
  s.pending.record_removed_edge(2, 1);
  auto c = s.pending.copy();
  EXPECT_EQ(c.changed_nodes, (std::vector<uint64_t>{7, 8, 9}));
  EXPECT_EQ(c.added_edges, (std::vector<csr::EdgePair>{{1, 2}, {3, 4}}));
  EXPECT_EQ(c.removed_edges, (std::vector<csr::EdgePair>{{5, 6}, {2, 1}}));
  EXPECT_FALSE(c.full);
  // The flag alone makes the log count as full; only clear_pending below resets it.
  csr::record_changes(s, {{}, {}, {}, true});
  csr::record_changes(s, {{1}, {}, {}, false});  // never clears the flag
  EXPECT_TRUE(s.pending.copy().full);
  csr::clear_pending(s);
  EXPECT_TRUE(s.pending.empty());
}

TEST(SnapshotState, NoteWritesCountsAndLeavesNoRebuildRunning) {
  graph::Graph g = graph::Graph::over(nullptr);
  for (int i = 0; i < 999; ++i) csr::note_writes(g, 1);
  EXPECT_EQ(g.csr->pending_writes.load(), 999u);
  // The write that brings the count to 1000 is made separately: the count is not reset there, and
  // the running flag must be clear afterwards.
  csr::note_writes(g, 1);
  EXPECT_EQ(g.csr->pending_writes.load(), 1000u);
  EXPECT_FALSE(g.csr->rebuild_running.load());
}

TEST(ColumnCache, DirtyLogAndInvalidation) {
  columns::ColumnCache cache;
  cache.note_dirty(3);
  std::vector<uint64_t> more{4, 5};
  cache.note_dirty_many(more);
  // An empty batch adds nothing, so the count is 1 + 2 = 3.
  cache.note_dirty_many({});
  EXPECT_EQ(cache.dirty_count(), 3u);
  cache.invalidate();
  EXPECT_TRUE(cache.invalidated());
  EXPECT_EQ(cache.dirty_count(), 0u);
  cache.note_dirty(9);  // not recorded while invalidated
  EXPECT_EQ(cache.dirty_count(), 0u);
  // Taking the log reports the invalidation and also ends it: the cache records again from here
  // on, and id 9 is lost for good.
  auto taken = cache.take_dirty();
  EXPECT_TRUE(taken.invalidated);
  EXPECT_TRUE(cache.is_current_log());
  cache.note_dirty(10);
  // A second take returns only what was noted since the first, here id 10.
  taken = cache.take_dirty();
  EXPECT_EQ(taken.dirty_ids, std::vector<uint64_t>{10});
  EXPECT_FALSE(taken.invalidated);
}

}  // namespace
}  // namespace quilfen
