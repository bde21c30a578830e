// Publication and the background rebuild: when a rebuild starts, what it
// publishes, what a failure leaves behind, and the bounded change log.
#include <algorithm>
#include <future>
#include <random>

#include "columns/column_cache.h"
#include "csr/build.h"
#include "csr/csr_fixture.h"
#include "graph/snapshots.h"
#include "graph/txn/bulk_load.h"

#include <thread>

namespace quilfen {
namespace {

using testing::CsrTest;
using testing::J;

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
  EXPECT_EQ(state().built_version.load(), store_->last_committed());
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
      std::lock_guard<std::timed_mutex> hold(state().rebuild_lock);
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
  EXPECT_EQ(state().built_version.load(), store_->last_committed());
}

// A statement asked to stop: every build it would do (the snapshot, on one
// thread or several; the property columns; the matrices' catch-up) fails
// with the interrupt and leaves nothing behind, and the next reader builds
// in full.
TEST_F(SnapshotStateTest, BuildsForAnInterruptedStatementPublishNothing) {
  const std::vector<uint64_t> ids = nodes(5000);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> ring;
  for (size_t i = 0; i < ids.size(); ++i) ring.emplace_back(ids[i], ids[(i + 1) % ids.size()], "T");
  edges(ring);
  csr::wait_for_rebuild(state());
  node();  // the published snapshot is behind now
  const auto before = state().load();
  const uint64_t published = state().snapshots_published.load();
  base::Interrupt interrupt;
  interrupt.request();
  auto interrupted = [](const auto& r) {
    return !r && r.error().kind() == graph::GraphError::Kind::Interrupted;
  };
  {
    const graph::StatementContext ctx(graph_, &interrupt);
    auto own = graph::StatementContext::OwnRead::begin(ctx);
    ASSERT_TRUE(own);
    EXPECT_TRUE(interrupted(matrices::catch_up(ctx, matrices::Needs{})));
    EXPECT_FALSE(graph_.matrices->matrices);
  }
  auto txn = store_->begin_read();
  ASSERT_TRUE(txn);
  for (uint32_t threads : {1u, 8u}) {
    EXPECT_TRUE(interrupted(csr::snapshot_for_read(graph_, *txn, threads, &interrupt))) << threads;
    EXPECT_TRUE(interrupted(csr::build_snapshot_in(store(), *txn, true, threads, &interrupt)));
  }
  EXPECT_EQ(state().load(), before);
  EXPECT_EQ(state().snapshots_published.load(), published);
  EXPECT_FALSE(csr::snapshot_matches_read(graph_, *txn));

  const std::vector<uint8_t> everyone(before->node_count(), 1);
  EXPECT_TRUE(interrupted(columns::ColumnCache::filter_mask_nonnull(graph_, &*txn, *before,
                                                                    everyone, "x", &interrupt)));
  EXPECT_TRUE(
      interrupted(columns::ColumnCache::lookup_edge(graph_, &*txn, rels_[0].id, "w", &interrupt)));
  for (auto* cache : {graph_.node_columns.get(), graph_.edge_columns.get()}) {
    auto view = cache->refresh_existing(store(), *txn);
    ASSERT_TRUE(view);
    EXPECT_FALSE(*view);  // no set was kept
  }

  // Heard by nobody else: the same reads without the interrupt build.
  auto s = csr::snapshot_for_read(graph_, *txn, 1);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->node_count(), 5001u);
  EXPECT_EQ((*s)->edge_count(), 5000u);
  EXPECT_EQ(state().snapshots_published.load(), published + 1);
  auto mask = columns::ColumnCache::filter_mask_nonnull(graph_, &*txn, **s,
                                                        std::vector<uint8_t>(5001, 1), "x");
  ASSERT_TRUE(mask);
  ASSERT_TRUE(*mask);  // nobody has x
  EXPECT_EQ(std::count(mask->value().begin(), mask->value().end(), 1), 0);
  auto w = columns::ColumnCache::lookup_edge(graph_, &*txn, rels_[0].id, "w");
  ASSERT_TRUE(w && *w);
  EXPECT_TRUE((*w)->is_null());
}

// A reader that waits for another build (here: the lock that build holds)
// stops waiting when its statement is interrupted; the other build goes
// on undisturbed.
TEST_F(SnapshotStateTest, InterruptedReaderStopsWaitingForAnotherBuild) {
  nodes(3);
  base::Interrupt interrupt;
  std::unique_lock<std::timed_mutex> other_build(state().rebuild_lock);
  auto waiter = std::async(std::launch::async, [&]() -> graph::Result<uint64_t> {
    QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, store_->begin_read());
    QF_ASSIGN_OR_RETURN(auto s, csr::snapshot_for_read(graph_, txn, 1, &interrupt));
    return s->node_count();
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  interrupt.request();
  const auto status = waiter.wait_for(std::chrono::seconds(20));
  other_build.unlock();
  ASSERT_EQ(status, std::future_status::ready);
  auto r = waiter.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), graph::GraphError::Kind::Interrupted);
  EXPECT_EQ(state().snapshots_published.load(), 0u);
  EXPECT_EQ(current()->node_count(), 3u);
}

// A reader gets the snapshot of exactly the state its read transaction
// sees, built once and kept with the transaction: published when it is the
// newest, else kept aside; a commit this process never logged (another
// process's) shows as a gap.
TEST_F(SnapshotStateTest, SnapshotForReadShowsTheCallersTransaction) {
  nodes(3);
  auto later_commit = [&] { std::thread([&] { nodes(2); }).join(); };
  {
    auto txn = store_->begin_read();
    ASSERT_TRUE(txn);
    later_commit();  // 5 nodes committed; this transaction still reads 3
    auto s = csr::snapshot_for_read(graph_, *txn, 1);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->node_count(), 3u);
    EXPECT_EQ((*s)->version, txn->id());
    EXPECT_TRUE(csr::snapshot_matches_read(graph_, *txn));
    uint64_t published = state().snapshots_published.load();
    auto again = csr::snapshot_for_read(graph_, *txn, 1);
    EXPECT_EQ(again->get(), s->get());
    EXPECT_EQ(state().snapshots_published.load(), published);
  }
  {
    auto txn = store_->begin_read();
    ASSERT_TRUE(txn);
    EXPECT_FALSE(csr::snapshot_matches_read(graph_, *txn));
  }
  auto newest = csr::current_snapshot(graph_);
  ASSERT_TRUE(newest);
  EXPECT_EQ((*newest)->node_count(), 5u);
  EXPECT_EQ((*newest)->version, store_->last_committed());

  // A reader older than the published snapshot: built aside, not published.
  auto txn = store_->begin_read();
  ASSERT_TRUE(txn);
  later_commit();
  ASSERT_TRUE(csr::snapshot_for_read(graph_, *txn, 1));  // the published one: 5 nodes
  std::thread([&] { ASSERT_TRUE(csr::current_snapshot(graph_)); }).join();  // 7, published
  auto old = csr::snapshot_for_read(graph_, *txn, 1);
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->node_count(), 5u);
  EXPECT_EQ(state().load()->node_count(), 7u);
}

TEST_F(SnapshotStateTest, UnloggedCommitMakesTheLogIncomplete) {
  nodes(2);
  const uint64_t t = store_->last_committed();
  EXPECT_TRUE(csr::log_covers(state(), t));
  csr::note_commit(state(), t + 2);  // t + 1 was never logged here
  EXPECT_TRUE(state().pending.copy().full);
}

// After bulk loads the refresh adds what they created to the published
// snapshot; the result must be the snapshot a full build gives, whether the
// refresh took that road or, after another write, rebuilt in full.
class BulkRefreshTest : public SnapshotStateTest {
 protected:
  // One bulk load of `new_nodes` nodes and `new_edges` random relationships
  // over every node so far (old and new), with self-loops, parallel
  // relationships, an existing type and new ones.
  graph::LoadedRange load(size_t new_nodes, size_t new_edges, std::mt19937& rng) {
    graph::LoadedRange loaded;
    auto r = graph::write(graph_, [&](graph::WriteScope& scope) -> graph::Result<void> {
      txn::BulkLoader loader(scope, nullptr, 5);
      for (size_t i = 0; i < new_nodes; ++i)
        QF_TRY(loader.add_node(std::vector<std::string>{"N"}, J("{}")));
      QF_ASSIGN_OR_RETURN(uint64_t limit, store().read_counter(scope.txn, "next_node_id"));
      const char* types[] = {"T", "A", "Z"};
      for (size_t i = 0; i < new_edges; ++i) {
        uint64_t src = rng() % limit, dst = i % 7 == 0 ? src : rng() % limit;
        QF_TRY(loader.add_edge(src, dst, types[rng() % 3], J("{}")));
        if (i % 5 == 0) QF_TRY(loader.add_edge(src, dst, types[0], J("{}")));
      }
      QF_TRY(loader.finish());
      loaded = loader.loaded();
      return {};
    });
    EXPECT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(loaded.valid);
    return loaded;
  }

  void expect_full_build() {
    auto want = csr::build_snapshot(store(), false);
    ASSERT_TRUE(want) << want.error().to_string();
    auto got = state().load();
    EXPECT_EQ(got->node_ids, want->node_ids);
    EXPECT_EQ(got->positions, want->positions);
    EXPECT_EQ(got->out_offsets, want->out_offsets);
    EXPECT_EQ(got->out_targets, want->out_targets);
    EXPECT_EQ(got->out_types, want->out_types);
    EXPECT_EQ(got->out_edge_ids, want->out_edge_ids);
    EXPECT_EQ(got->in().offsets, want->in().offsets);
    EXPECT_EQ(got->in().sources, want->in().sources);
    EXPECT_EQ(got->in().types, want->in().types);
    EXPECT_EQ(got->in().edge_ids, want->in().edge_ids);
    EXPECT_EQ(state().built_version.load(), store().last_committed());
  }
};

TEST_F(BulkRefreshTest, LoadsJoinThePublishedSnapshot) {
  std::mt19937 rng(5);
  auto ids = nodes(6, {"N"});
  edge(ids[0], ids[1], "T");
  edge(ids[2], ids[2], "T");
  ASSERT_TRUE(graph::refresh_snapshot(graph_));
  // The refresh reads and sorts on one thread or on several.
  struct Step {
    size_t nodes, edges;
    uint32_t threads;
  } steps[] = {{8, 0, 1}, {0, 60, 1}, {5, 40, 4}, {0, 700, 3}, {0, 0, 2}};
  for (const Step& step : steps) {
    graph_.thread_count->store(step.threads);
    const uint64_t published = state().snapshots_published.load();
    graph::LoadedRange loaded = load(step.nodes, step.edges, rng);
    ASSERT_TRUE(graph::refresh_snapshot(graph_, &loaded));
    // A refresh builds no matrices where none existed.
    EXPECT_FALSE(graph_.matrices->matrices);
    EXPECT_EQ(state().snapshots_published.load(), published + (step.nodes + step.edges > 0));
    expect_full_build();
  }
  // Two loads in a row, one refresh (IMPORT DATABASE).
  graph::LoadedRange both = load(3, 20, rng);
  both.then(load(2, 30, rng));
  ASSERT_TRUE(both.valid);
  ASSERT_TRUE(graph::refresh_snapshot(graph_, &both));
  expect_full_build();
}

TEST_F(BulkRefreshTest, AnotherWriteOrAStaleSnapshotMeansAFullBuild) {
  std::mt19937 rng(9);
  nodes(4, {"N"});
  ASSERT_TRUE(graph::refresh_snapshot(graph_));
  // A write after the load.
  graph::LoadedRange loaded = load(3, 25, rng);
  node();
  ASSERT_TRUE(graph::refresh_snapshot(graph_, &loaded));
  expect_full_build();
  // A write between two loads breaks the chain.
  graph::LoadedRange chain = load(2, 10, rng);
  node();
  chain.then(load(2, 10, rng));
  EXPECT_FALSE(chain.valid);
  ASSERT_TRUE(graph::refresh_snapshot(graph_, &chain));
  expect_full_build();
  // A published snapshot that already holds the loaded ids (one stamped
  // with an older version) is never extended with them again.
  auto txn = store().begin_read();
  ASSERT_TRUE(txn);
  auto again = csr::extend_snapshot(*state().load(), store(), *txn, loaded.nodes, loaded.edges);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(BulkRefreshTest, LoadsIntoAStoreWithoutRelationshipsExtendAStaleSnapshot) {
  // A new handle's snapshot is stale; before the loads it is brought up to
  // date while that is cheap, so the loads extend it.
  std::mt19937 rng(3);
  nodes(5, {"N"});
  ASSERT_TRUE(graph::prepare_for_loads(graph_));
  graph::LoadedRange loaded = load(4, 30, rng);
  {
    std::lock_guard<std::timed_mutex> lock(state().rebuild_lock);
    auto extended = csr::extend_published(graph_, loaded.version_before, loaded.version_after,
                                          loaded.nodes, loaded.edges);
    ASSERT_TRUE(extended) << extended.error().to_string();
    EXPECT_TRUE(*extended);
  }
  expect_full_build();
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
