// Which adjacency serves a one-hop expansion: the stored lists for up to 64
// start ids while the snapshot is behind, the snapshot (refreshed first)
// for more; both see every committed write.
#include <vector>

#include "csr/csr_fixture.h"
#include "graph/one_hop_traversal.h"
#include "graph/txn/txn.h"

namespace quilfen {
namespace {

using testing::CsrTest;
using testing::J;
using traversal::HopEdge;

TEST_F(CsrTest, RouteFollowsTheSourceCountWhileTheSnapshotIsBehind) {
  auto ids = nodes(3);
  uint64_t a = ids[0], b = ids[1], c = ids[2];
  uint64_t old_rel = edge(a, b);
  ASSERT_TRUE(current());
  uint64_t new_rel = edge(a, c);  // committed after the snapshot was built
  ASSERT_FALSE(traversal::snapshot_is_current(graph_, nullptr));
  const uint64_t published = state().snapshots_published.load();
  const std::vector<HopEdge> row = {{a, old_rel, b}, {a, new_rel, c}};
  const graph::StatementContext ctx(graph_);

  // 64 start ids, repeats counted: read from storage, no rebuild.
  std::vector<uint64_t> sources(64, a);
  auto stored = traversal::k_hop_reachable(ctx, sources, "T", graph::Direction::Outgoing);
  ASSERT_TRUE(stored) << stored.error().to_string();
  ASSERT_EQ(stored->size(), 128u);
  EXPECT_EQ(std::vector<HopEdge>(stored->begin(), stored->begin() + 2), row);
  EXPECT_EQ(state().snapshots_published.load(), published);
  EXPECT_FALSE(traversal::snapshot_is_current(graph_, nullptr));

  // One more: the snapshot is brought up to date and serves.
  sources.push_back(a);
  auto fresh = traversal::k_hop_reachable(ctx, sources, "T", graph::Direction::Outgoing);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(*fresh, [&] {
    std::vector<HopEdge> all;
    for (size_t i = 0; i < 65; ++i) all.insert(all.end(), row.begin(), row.end());
    return all;
  }());
  EXPECT_EQ(state().snapshots_published.load(), published + 1);
  EXPECT_TRUE(traversal::snapshot_is_current(graph_, nullptr));

  // An unknown type and no start ids give nothing, on either road.
  for (size_t n : {size_t{1}, size_t{65}}) {
    auto none = traversal::k_hop_reachable(ctx, std::vector<uint64_t>(n, a), "Nope",
                                           graph::Direction::Incoming);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto empty = traversal::k_hop_reachable(ctx, {}, std::nullopt, graph::Direction::Outgoing);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Commits that change only properties leave the published snapshot current:
// a read after them keeps it; a commit that adds a relationship, one that
// deletes a node, or a commit this process never saw, ends that.
TEST_F(CsrTest, PropertyOnlyCommitsKeepTheSnapshotCurrent) {
  auto ids = nodes(3);
  const uint64_t a = ids[0], b = ids[1], c = ids[2];
  const uint64_t ab = edge(a, b);
  auto set_props = [&] {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      QF_TRY(txn::update_edge(store(), s.txn, ab, J(R"({"w": 2})")));
      s.edge_updated(ab);
      QF_TRY(txn::update_node(store(), s.txn, a, J(R"({"k": 1})")));
      s.node_updated(a);
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  };
  const std::shared_ptr<const csr::CsrSnapshot> built = current();
  ASSERT_TRUE(built);
  const uint64_t rebuilds = state().rebuild_threads_started.load();
  // Enough changes to start a background rebuild, were one needed.
  for (int i = 0; i < 600; ++i) set_props();
  EXPECT_TRUE(traversal::snapshot_is_current(graph_, nullptr));
  EXPECT_EQ(current(), built);  // kept, not built anew
  EXPECT_EQ(state().rebuild_threads_started.load(), rebuilds);

  const uint64_t ac = edge(a, c);
  set_props();
  ASSERT_FALSE(traversal::snapshot_is_current(graph_, nullptr));
  const graph::StatementContext ctx(graph_);
  auto fresh = traversal::k_hop_reachable(ctx, std::vector<uint64_t>(65, a), "T",
                                          graph::Direction::Outgoing);
  ASSERT_TRUE(fresh) << fresh.error().to_string();
  EXPECT_EQ(std::vector<HopEdge>(fresh->begin(), fresh->begin() + 2),
            (std::vector<HopEdge>{{a, ab, b}, {a, ac, c}}));

  // A commit of another writer, which this process does not see, between.
  ASSERT_TRUE(traversal::snapshot_is_current(graph_, nullptr));
  write([&](lmdb::WriteTxn& txn) { return txn.put(store().meta, "unseen", "1"); });
  set_props();
  EXPECT_FALSE(traversal::snapshot_is_current(graph_, nullptr));

  ASSERT_TRUE(current());
  delete_nodes({c});
  EXPECT_FALSE(traversal::snapshot_is_current(graph_, nullptr));
}

// Before any snapshot is built, a commit that changes only properties
// starts no background build (the first reader builds one), while one that
// adds relationships still counts toward it.
TEST_F(CsrTest, PropertyOnlyCommitsBeforeAnyBuildStartNoRebuild) {
  auto ids = nodes(2);
  const uint64_t ab = edge(ids[0], ids[1]);
  auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
    for (int i = 0; i < 1500; ++i) {
      QF_TRY(txn::update_edge(store(), s.txn, ab, J(R"({"w": 2})")));
      s.edge_updated(ab);
      QF_TRY(txn::update_node(store(), s.txn, ids[0], J(R"({"k": 1})")));
      s.node_updated(ids[0]);
    }
    return {};
  });
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(state().load()->version, 0u);
  EXPECT_EQ(state().rebuild_threads_started.load(), 0u);
  const auto built = current();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->edge_count(), 1u);

  nodes(1000);
  EXPECT_EQ(state().rebuild_threads_started.load(), 1u);
  csr::wait_for_rebuild(state());
}

}  // namespace
}  // namespace quilfen
