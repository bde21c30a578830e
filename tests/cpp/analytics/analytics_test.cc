// Kernels that are awkward to reach through queries: strongly connected
// components on a chain far deeper than any call stack, weakly connected
// components by union-find against the matrices' label propagation, and
// hop expansion with its truncation rules against a breadth-first search
// written here.
#include <algorithm>
#include <random>
#include <set>
#include <thread>

#include "analytics/analytics.h"
#include "analytics/hop_expansion.h"
#include "analytics/shortest_paths.h"
#include "csr/csr_fixture.h"
#include "graph/snapshots.h"

namespace quilfen {
namespace {

using testing::CsrTest;

// What `kernel` answers for a statement reading in a transaction of its own.
template <typename Kernel>
auto in_read(graph::Graph& g, Kernel kernel) {
  const graph::StatementContext ctx(g);
  auto read = graph::StatementContext::OwnRead::begin(ctx);
  EXPECT_TRUE(read) << read.error().to_string();
  return kernel(ctx);
}

// A snapshot of a chain 0 -> 1 -> ... -> n-1, built in memory.
csr::CsrSnapshot chain(uint32_t n) {
  csr::CsrSnapshot s;
  s.node_ids.resize(n);
  s.out_offsets.resize(n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    s.node_ids[i] = 10 + i;
    s.out_offsets[i + 1] = s.out_targets.size();
    if (i + 1 < n) {
      s.out_targets.push_back(i + 1);
      s.out_types.push_back(0);
      s.out_edge_ids.push_back(i);
      s.out_offsets[i + 1] = s.out_targets.size();
    }
  }
  return s;
}

TEST(StronglyConnected, MillionNodeChainDoesNotRecurse) {
  const uint32_t n = 1'000'000;
  graph::Graph none;
  auto ids = *analytics::strongly_connected_components(graph::StatementContext(none), chain(n));
  ASSERT_EQ(ids.size(), n);
  // The last node's component completes first.
  EXPECT_EQ(ids.back(), std::make_pair(uint64_t{10 + n - 1}, uint64_t{0}));
  EXPECT_EQ(ids.front(), std::make_pair(uint64_t{10}, uint64_t{n - 1}));
}

TEST(StronglyConnected, CycleWithTailAndEmpty) {
  graph::Graph none;
  const graph::StatementContext ctx(none);
  EXPECT_TRUE(analytics::strongly_connected_components(ctx, csr::CsrSnapshot{})->empty());
  csr::CsrSnapshot s = chain(2);  // a -> b
  auto ids = *analytics::strongly_connected_components(ctx, s);
  EXPECT_EQ(ids, (analytics::NodeValues<uint64_t>{{10, 1}, {11, 0}}));
}

// The union-find over a snapshot (taken while no matrices exist) and the
// label propagation over matrices give the same labels: the smallest
// position of each component. Checked against a brute force on a sparse
// multigraph with self-loops, parallel relationships and deleted nodes, for
// several thread counts.
TEST_F(CsrTest, WeakComponentsWithoutAndWithMatrices) {
  std::mt19937 rng(9);
  std::vector<uint64_t> alive = nodes(500);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> list;
  for (int i = 0; i < 380; ++i) {
    uint64_t a = alive[rng() % alive.size()];
    uint64_t b = i % 19 == 0 ? a : alive[rng() % alive.size()];
    list.emplace_back(a, b, "T");
    if (i % 13 == 0) list.emplace_back(a, b, "U");
  }
  edges(list);
  const std::vector<uint64_t> victims{alive[3], alive[250], alive[499]};
  delete_nodes(victims);
  for (uint64_t victim : victims) alive.erase(std::find(alive.begin(), alive.end(), victim));
  // Brute force: repeated relaxation to the smallest position reachable
  // either way.
  std::vector<uint64_t> label(alive.size());
  for (size_t p = 0; p < alive.size(); ++p) label[p] = p;
  auto pos = [&](uint64_t id) -> std::optional<size_t> {
    auto it = std::lower_bound(alive.begin(), alive.end(), id);
    if (it == alive.end() || *it != id) return std::nullopt;
    return it - alive.begin();
  };
  for (bool changed = true; changed;) {
    changed = false;
    for (const testing::Rel& r : rels_) {
      auto a = pos(r.src), b = pos(r.dst);
      if (!a || !b || label[*a] == label[*b]) continue;
      label[*a] = label[*b] = std::min(label[*a], label[*b]);
      changed = true;
    }
  }
  analytics::NodeValues<uint64_t> want;
  for (size_t p = 0; p < alive.size(); ++p) want.emplace_back(alive[p], label[p]);

  auto plain = in_read(graph_, [](const graph::StatementContext& ctx) {
    return analytics::weakly_connected_components(ctx);
  });
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_EQ(*plain, want);
  EXPECT_EQ(graph_.matrices->matrices, nullptr);  // answered without building them
  for (uint32_t threads : {1u, 3u, 8u}) {
    auto got = analytics::snapshot_components(graph::StatementContext(graph_), *current(), threads);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, want) << threads << " threads";
  }
  // A stop asked of the statement reaches every worker through its context
  // (the workers hold no thread state of the caller): nothing is returned.
  base::Interrupt stop;
  stop.request();
  for (uint32_t threads : {1u, 8u}) {
    auto stopped =
        analytics::snapshot_components(graph::StatementContext(graph_, &stop), *current(), threads);
    ASSERT_FALSE(stopped) << threads << " threads";
    EXPECT_EQ(stopped.error().kind(), graph::GraphError::Kind::Interrupted);
  }
  ASSERT_TRUE(csr::ensure_matrices(graph_, false, false));
  auto labelled = in_read(graph_, [](const graph::StatementContext& ctx) {
    return analytics::weakly_connected_components(ctx);
  });
  ASSERT_TRUE(labelled) << labelled.error().to_string();
  EXPECT_EQ(*labelled, want);
}

class HopsTest : public CsrTest {
 protected:
  // Brute force: breadth-first levels up to `hops`, then the truncation
  // rules (seeds count; the overflowing level gives its lowest ids).
  analytics::HopExpansion oracle(const std::vector<uint64_t>& seeds, int hops,
                                 std::optional<size_t> max) {
    analytics::HopExpansion out;
    std::set<uint64_t> nodes_left(all_.begin(), all_.end());
    std::set<uint64_t> visited;
    for (uint64_t s : seeds) {
      if (!nodes_left.contains(s) || visited.contains(s)) continue;
      if (max && visited.size() >= *max) {
        out.truncated = true;
        break;
      }
      visited.insert(s);
    }
    if (visited.empty()) return {};
    for (int h = 1; h <= hops && !out.truncated; ++h) {
      std::set<uint64_t> level;
      for (const testing::Rel& r : rels_) {
        if (visited.contains(r.src) && !visited.contains(r.dst)) level.insert(r.dst);
      }
      if (level.empty()) break;
      if (max && *max <= visited.size()) {
        out.truncated = true;
        break;
      }
      if (max && visited.size() + level.size() > *max) {
        size_t room = *max - visited.size();
        auto it = level.begin();
        for (size_t i = 0; i < room; ++i) visited.insert(*it++);
        out.truncated = true;
        break;
      }
      visited.insert(level.begin(), level.end());
    }
    out.reached.assign(visited.begin(), visited.end());
    return out;
  }
  std::vector<uint64_t> all_;
};

TEST_F(HopsTest, MatchesBreadthFirstSearchWithTruncation) {
  // Before any node exists: empty, not truncated.
  auto none = in_read(graph_, [&](const graph::StatementContext& ctx) {
    return analytics::expand_hops(ctx, std::vector<uint64_t>{1}, 2, std::nullopt);
  });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->reached.empty());
  EXPECT_FALSE(none->truncated);

  std::mt19937 rng(7);
  all_ = nodes(60);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> list;
  for (int i = 0; i < 90; ++i) list.emplace_back(all_[rng() % 60], all_[rng() % 60], "T");
  edges(list);
  for (int round = 0; round < 40; ++round) {
    std::vector<uint64_t> seeds;
    for (int k = 0, m = 1 + rng() % 4; k < m; ++k) seeds.push_back(all_[rng() % 60]);
    if (round % 5 == 0) seeds.push_back(9999);  // not a node
    if (round % 7 == 0) seeds.push_back(seeds.front());
    int hops = rng() % 4;
    std::optional<size_t> max;
    if (round % 2) max = rng() % 12;
    auto got = in_read(graph_, [&](const graph::StatementContext& ctx) {
      return analytics::expand_hops(ctx, seeds, static_cast<uint8_t>(hops), max);
    });
    ASSERT_TRUE(got) << got.error().to_string();
    auto want = oracle(seeds, hops, max);
    EXPECT_EQ(got->reached, want.reached) << round;
    EXPECT_EQ(got->truncated, want.truncated) << round;
  }
}

TEST_F(HopsTest, SmallCases) {
  uint64_t a = node(), b = node(), c = node(), d = node();
  edge(a, b);
  edge(a, c);
  edge(a, d);
  auto run = [&](std::vector<uint64_t> seeds, uint8_t hops, std::optional<size_t> max) {
    auto r = in_read(graph_, [&](const graph::StatementContext& ctx) {
      return analytics::expand_hops(ctx, seeds, hops, max);
    });
    EXPECT_TRUE(r);
    return r.value_or(analytics::HopExpansion{});
  };
  auto two = run({a}, 1, 2);
  EXPECT_EQ(two.reached, (std::vector<uint64_t>{a, b}));
  EXPECT_TRUE(two.truncated);
  auto one = run({a, b}, 1, 1);
  EXPECT_EQ(one.reached, (std::vector<uint64_t>{a}));
  EXPECT_TRUE(one.truncated);
  auto zero = run({a, b}, 1, 0);
  EXPECT_TRUE(zero.reached.empty());
  EXPECT_FALSE(zero.truncated);
  EXPECT_EQ(run({d, a}, 0, std::nullopt).reached, (std::vector<uint64_t>{a, d}));
}

}  // namespace
}  // namespace quilfen

namespace quilfen {
namespace {

// Every computation over the matrices answers from the state of the reader's
// transaction. A reader holds its transaction open while another thread
// commits; the reader must keep getting the answers of its own state, both
// while the matrices in place are older than the commit and after a newer
// reader has brought them up to date, and the newer reader gets the new
// state's. Each answer is compared with the one taken before the commit.
class VersionedAnalyticsTest : public CsrTest {
 protected:
  struct Answers {
    analytics::NodeValues<float> pagerank;
    analytics::NodeValues<uint64_t> degree, wcc;
    std::optional<analytics::WeightedPath> path;
    std::vector<uint64_t> hops;
    bool operator==(const Answers& o) const {
      auto same_path =
          path.has_value() == o.path.has_value() &&
          (!path || (path->nodes == o.path->nodes && path->total_weight == o.path->total_weight));
      return pagerank == o.pagerank && degree == o.degree && wcc == o.wcc && same_path &&
             hops == o.hops;
    }
  };

  Answers answers(const lmdb::ReadTxn& txn) {
    const graph::StatementContext ctx(graph_);
    auto in_txn = ctx.with_txn(&txn);
    Answers a;
    a.pagerank = analytics::pagerank_entry(ctx, 20, 0.85f).value();
    a.degree = analytics::degree(ctx, analytics::DegreeDirection::Both).value();
    a.wcc = analytics::weakly_connected_components(ctx).value();
    a.path = analytics::dijkstra_entry(ctx, ids_[0], ids_[3]).value();
    a.hops = analytics::expand_hops(ctx, std::vector<uint64_t>{ids_[0]}, 3, std::nullopt)
                 .value()
                 .reached;
    return a;
  }

  // In a thread of its own, as another statement would.
  void on_other_thread(const std::function<void()>& write) {
    std::thread t(write);
    t.join();
  }

  std::vector<uint64_t> ids_;
};

TEST_F(VersionedAnalyticsTest, ReadersKeepTheirStateAcrossCommits) {
  ids_ = nodes(5);
  edge(ids_[0], ids_[1], "T", R"({"weight": 5})");
  edge(ids_[1], ids_[3], "T", R"({"weight": 5})");
  edge(ids_[2], ids_[4]);
  // Matrices with every tier exist before the reader begins.
  ASSERT_TRUE(csr::ensure_matrices(graph_, true, true));

  Answers before;
  {
    auto txn = graph_.store->begin_read().value();
    before = answers(txn);
  }
  ASSERT_EQ(before.path->total_weight, 10.0);

  auto old_reader = graph_.store->begin_read().value();
  on_other_thread([&] {
    uint64_t extra = node();
    edge(ids_[0], ids_[3], "T", R"({"weight": 1})");  // a shorter path
    edge(ids_[3], ids_[2]);                           // joins the components
    edge(extra, ids_[0]);
  });
  // The matrices in place are older than the newest state here.
  EXPECT_TRUE(answers(old_reader) == before);

  // A newer reader (on another thread: this one holds the old transaction)
  // brings the matrices in place up to the commit.
  Answers after;
  on_other_thread([&] {
    auto txn = graph_.store->begin_read().value();
    after = answers(txn);
  });
  EXPECT_FALSE(after == before);
  EXPECT_EQ(after.path->total_weight, 1.0);
  EXPECT_EQ(after.pagerank.size(), 6u);
  // Now the matrices in place are newer than the old reader's state.
  EXPECT_TRUE(answers(old_reader) == before);

  // A commit that leaves the graph alone moves the version only: the
  // matrices in place serve the next reader without a rebuild.
  const uint64_t published = state().snapshots_published.load();
  on_other_thread([&] {
    ASSERT_TRUE(graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      auto put = s.txn.put(store().meta, "unrelated", "x");
      if (!put) return graph::storage_failure(put.error());
      return {};
    }));
  });
  on_other_thread([&] {
    auto txn = graph_.store->begin_read().value();
    Answers again = answers(txn);
    EXPECT_TRUE(again == after);
    EXPECT_EQ(graph_.matrices->matrices->version, txn.id());
  });
  EXPECT_EQ(state().snapshots_published.load(), published);
  EXPECT_TRUE(answers(old_reader) == before);
}

}  // namespace
}  // namespace quilfen
