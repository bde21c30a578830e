// Snapshot building: the arrays against a brute-force model of the written
// relationships, weights, and the storage faults a build must report.
#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "csr/build.h"
#include "csr/csr_fixture.h"
#include "graph/node.h"
#include "graph/txn/txn.h"

namespace quilfen {
namespace {

using testing::CsrTest;

// Thread counts every build is checked with: one thread, and helpers that
// split each pass into ranges of keys (even a handful of nodes is cut into
// several ranges).
constexpr uint32_t kThreadCounts[] = {1, 4, 7};

class SnapshotBuild : public CsrTest {
 protected:
  // Builds with each of kThreadCounts and checks the model against every
  // result; returns the single-threaded one.
  csr::CsrSnapshot build_all_ways(const std::vector<uint64_t>& alive) {
    csr::CsrSnapshot first;
    for (uint32_t threads : kThreadCounts) {
      auto s = csr::build_snapshot(store(), false, threads);
      EXPECT_TRUE(s) << s.error().to_string();
      if (!s) return first;
      SCOPED_TRACE(std::to_string(threads) + " threads");
      expect_matches_model(*s, alive);
      if (threads == 1) first = std::move(*s);
    }
    return first;
  }

  // Checks every invariant of `s` against the first `written` relationships
  // written (those with both endpoints among `alive`).
  void expect_matches_model(const csr::CsrSnapshot& s, const std::vector<uint64_t>& alive,
                            size_t written = SIZE_MAX) {
    std::vector<uint64_t> ids = alive;
    std::sort(ids.begin(), ids.end());
    ASSERT_EQ(s.node_ids, ids);
    const size_t n = ids.size();
    ASSERT_EQ(s.positions.size(), n);
    for (size_t p = 0; p < n; ++p) EXPECT_EQ(s.positions.at(ids[p]), p);

    // Model rows, both directions: (type, neighbour position, relationship id).
    std::map<std::string, uint32_t> types;
    for (const auto& r : rels_)
      if (!types.contains(r.type)) types[r.type] = type_id(r.type);
    using Entry = std::tuple<uint32_t, uint32_t, uint64_t>;
    std::vector<std::vector<Entry>> fwd(n), rev(n);
    for (const auto& r : rels_) {
      if (written-- == 0) break;
      if (!s.positions.contains(r.src) || !s.positions.contains(r.dst)) continue;
      uint32_t sp = s.positions.at(r.src), tp = s.positions.at(r.dst);
      fwd[sp].emplace_back(types.at(r.type), tp, r.id);
      rev[tp].emplace_back(types.at(r.type), sp, r.id);
    }
    uint64_t m = 0;
    ASSERT_EQ(s.out_offsets.size(), n + 1);
    ASSERT_EQ(s.in().offsets.size(), n + 1);
    EXPECT_EQ(s.out_offsets[0], 0u);
    EXPECT_EQ(s.in().offsets[0], 0u);
    for (size_t p = 0; p < n; ++p) {
      std::sort(fwd[p].begin(), fwd[p].end());
      std::sort(rev[p].begin(), rev[p].end());
      ASSERT_EQ(s.out_offsets[p + 1] - s.out_offsets[p], fwd[p].size()) << "row " << p;
      ASSERT_EQ(s.in().offsets[p + 1] - s.in().offsets[p], rev[p].size()) << "row " << p;
      for (size_t i = 0; i < fwd[p].size(); ++i) {
        uint64_t j = s.out_offsets[p] + i;
        EXPECT_EQ(Entry(s.out_types[j], s.out_targets[j], s.out_edge_ids[j]), fwd[p][i]);
      }
      for (size_t i = 0; i < rev[p].size(); ++i) {
        uint64_t j = s.in().offsets[p] + i;
        EXPECT_EQ(Entry(s.in().types[j], s.in().sources[j], s.in().edge_ids[j]), rev[p][i]);
      }
      m += fwd[p].size();
    }
    EXPECT_EQ(s.edge_count(), m);
    EXPECT_EQ(s.in().sources.size(), m);
  }
};

TEST_F(SnapshotBuild, EmptyDatabase) {
  for (bool weighted : {false, true}) {
    auto s = csr::build_snapshot(store(), weighted);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->out_offsets, std::vector<uint64_t>{0});
    EXPECT_EQ(s->in().offsets, std::vector<uint64_t>{0});
    EXPECT_TRUE(s->node_ids.empty());
    EXPECT_TRUE(s->positions.empty());
    EXPECT_EQ(s->weights.has_value(), weighted);
    if (weighted) {
      EXPECT_TRUE(s->weights->empty());
    }
  }
}

// Random multigraph with self-loops, parallel relationships, several types
// and deleted nodes; later relationships often point at smaller ids, and
// node ids past 255 put the stored byte order of the adjacency lists apart
// from the numeric order of the rows.
TEST_F(SnapshotBuild, RandomMultigraphMatchesModel) {
  std::mt19937 rng(7);
  std::vector<uint64_t> alive = nodes(300);
  std::vector<uint64_t> pool;
  for (size_t i = 0; i < alive.size(); i += 7) pool.push_back(alive[i]);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> list;
  const char* types[] = {"A", "B", "C"};
  for (int i = 0; i < 600; ++i) {
    uint64_t s = pool[rng() % pool.size()];
    uint64_t t = (i % 17 == 0) ? s : pool[rng() % pool.size()];
    list.emplace_back(s, t, types[rng() % 3]);
    if (i % 23 == 0) list.emplace_back(s, t, types[0]);  // parallel
  }
  edges(list);
  // Deleting nodes takes their relationships along.
  for (int k = 0; k < 4; ++k) {
    uint64_t victim = alive[35 + 70 * k];
    delete_nodes({victim});
    alive.erase(std::find(alive.begin(), alive.end(), victim));
  }
  csr::CsrSnapshot s = build_all_ways(alive);
  EXPECT_FALSE(s.weights.has_value());
  // The first build mapped the data file in; later ones leave it.
  EXPECT_GT(store().env_handle()->populated_bytes().load(), 0u);
}

// The incoming rows are derived once however many threads ask at the same
// time; a copy of the snapshot derives equal rows of its own.
TEST_F(SnapshotBuild, IncomingRowsDerivedOnceForConcurrentReaders) {
  std::vector<uint64_t> ids = nodes(40);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> list;
  for (size_t i = 0; i < 120; ++i)
    list.emplace_back(ids[i % 40], ids[(i * 11) % 40], i % 3 ? "A" : "B");
  edges(list);
  auto s = csr::build_snapshot(store(), false, 4);
  ASSERT_TRUE(s);
  std::vector<const csr::ReverseRows*> seen(6);
  std::vector<std::thread> readers;
  for (size_t t = 0; t < seen.size(); ++t) readers.emplace_back([&, t] { seen[t] = &s->in(); });
  for (auto& r : readers) r.join();
  for (const csr::ReverseRows* r : seen) EXPECT_EQ(r, seen[0]);
  expect_matches_model(*s, ids);
  csr::CsrSnapshot copy = *s;
  EXPECT_NE(&copy.in(), seen[0]);
  EXPECT_EQ(copy.in().edge_ids, s->in().edge_ids);
  EXPECT_EQ(copy.in().sources, s->in().sources);
}

// Node ids far apart (most nodes deleted) take the build's sparse position
// lookup; the id ranges the node pass is cut into are mostly empty.
TEST_F(SnapshotBuild, SparseIdsMatchModel) {
  std::vector<uint64_t> all = nodes(2500);
  std::vector<uint64_t> alive;
  for (size_t i = 0; i < all.size(); i += 125) alive.push_back(all[i]);
  std::mt19937 rng(3);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> list;
  for (int i = 0; i < 200; ++i)
    list.emplace_back(alive[rng() % alive.size()], alive[rng() % alive.size()], i % 2 ? "A" : "B");
  edges(list);
  std::vector<uint64_t> victims;
  for (size_t i = 0; i < all.size(); ++i)
    if (i % 125 != 0) victims.push_back(all[i]);
  delete_nodes(victims);
  build_all_ways(alive);
}

// Hundreds of entries under one key fill several storage pages.
TEST_F(SnapshotBuild, HubRowsSpanningPages) {
  std::vector<uint64_t> ids = nodes(50);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> list;
  for (int i = 0; i < 900; ++i) {
    list.emplace_back(ids[0], ids[(i * 13) % 50], i % 2 ? "A" : "B");
    list.emplace_back(ids[(i * 7) % 50], ids[1], "A");
  }
  edges(list);
  build_all_ways(ids);
}

TEST_F(SnapshotBuild, SelfLoopAndParallelEntries) {
  auto ids = nodes(2);
  uint64_t a = ids[0], b = ids[1];
  edge(b, a);
  edge(a, a);
  edge(b, a);
  edge(a, b);
  auto s = csr::build_snapshot(store(), false, 2);
  ASSERT_TRUE(s);
  // A's row: the self-loop (id 1) then A->B (id 3); B's row: ids 0 and 2.
  EXPECT_EQ(s->out_offsets, (std::vector<uint64_t>{0, 2, 4}));
  EXPECT_EQ(s->out_edge_ids, (std::vector<uint64_t>{1, 3, 0, 2}));
  EXPECT_EQ(s->out_targets, (std::vector<uint32_t>{0, 1, 0, 0}));
  EXPECT_EQ(s->in().offsets, (std::vector<uint64_t>{0, 3, 4}));
  EXPECT_EQ(s->in().sources, (std::vector<uint32_t>{0, 1, 1, 0}));
  EXPECT_EQ(s->in().edge_ids, (std::vector<uint64_t>{1, 0, 2, 3}));
  expect_matches_model(*s, ids);
}

TEST_F(SnapshotBuild, WeightsFollowTheKeyOrder) {
  auto ids = nodes(2);
  struct Case {
    const char* props;
    double weight;
  } cases[] = {
      {R"({"cost": 3, "weight": "heavy"})", 1.0},
      {R"({"cost": 3})", 3.0},
      {R"({"capacity": -2.5, "cap": 7})", -2.5},
      {R"({"cap": 7})", 7.0},
      {R"({"weight": 0.25, "cost": 9})", 0.25},
      {R"({"weight": null, "cost": 9})", 1.0},
      {R"({"weight": [1]})", 1.0},
      {"{}", 1.0},
      {R"({"other": 5})", 1.0},
      {R"({"weight": -7})", -7.0},
  };
  // Alternating targets and types: the row order is not the creation order,
  // so each weight is found through its entry.
  std::map<uint64_t, double> by_id;
  for (size_t i = 0; i < std::size(cases); ++i)
    by_id[edge(ids[0], ids[(i + 1) % 2], i % 3 ? "T" : "S", cases[i].props)] = cases[i].weight;
  auto s = csr::CsrSnapshot::build_weighted(store());
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(s->weights);
  ASSERT_EQ(s->weights->size(), std::size(cases));
  for (size_t j = 0; j < std::size(cases); ++j)
    EXPECT_EQ((*s->weights)[j], by_id.at(s->out_edge_ids[j]))
        << "relationship " << s->out_edge_ids[j];
}

TEST_F(SnapshotBuild, EntriesOfMissingNodesAreLeftOut) {
  auto ids = nodes(2);
  edge(ids[0], ids[1]);
  // Entries under a key that is not a node and to a neighbour that is not a
  // node; the first is not even checked for its length.
  graph::AdjEntry to_missing{0, 99, 77};
  auto raw = to_missing.encode();
  put_raw_adjacency(ids[1], std::string_view(raw.data(), raw.size()));
  put_raw_adjacency(50, "short");
  auto s = csr::build_snapshot(store(), true);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->out_edge_ids, std::vector<uint64_t>{0});
  EXPECT_EQ(s->in().edge_ids, std::vector<uint64_t>{0});
  EXPECT_EQ(s->weights->size(), 1u);
  // The entry to the missing node leaves a gap in a row placed by the
  // stored count; rows after it close up.
  auto more = nodes(3);
  edge(more[2], ids[0]);
  edge(ids[1], more[0]);
  put_raw_adjacency(more[1], std::string_view(raw.data(), raw.size()));
  edge(more[1], more[1]);
  std::vector<uint64_t> alive = ids;
  alive.insert(alive.end(), more.begin(), more.end());
  build_all_ways(alive);
}

TEST_F(SnapshotBuild, WrongAdjacencyLengthUnderANodeIsCorrupt) {
  for (size_t len : {19u, 21u}) {
    uint64_t n = node();
    put_raw_adjacency(n, std::string(len, 'x'));
    for (uint32_t threads : kThreadCounts) {
      auto s = csr::build_snapshot(store(), false, threads);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().to_string(), "corrupt storage: AdjEntry value is not exactly 20 bytes");
    }
    auto cleared = write([&](lmdb::WriteTxn& txn) {
      char k[8];
      graph::put_be64(k, n);
      return txn.del(store().out_adj, std::string_view(k, 8));
    });
    ASSERT_TRUE(cleared);
  }
}

// Builds with helper threads while another thread keeps committing: every
// snapshot shows one committed state, so its relationship ids are exactly
// those created first (ids come from one counter) and each entry has its
// reverse. A helper whose transaction sees a later state must stay out.
TEST_F(SnapshotBuild, ThreadedBuildReadsOneStateBesideAWriter) {
  std::vector<uint64_t> ids = nodes(200);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    std::mt19937 rng(5);
    while (!stop.load()) {
      auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
        for (int i = 0; i < 20; ++i) {
          uint64_t a = ids[rng() % ids.size()], b = ids[rng() % ids.size()];
          QF_ASSIGN_OR_RETURN(uint64_t id,
                              txn::create_edge(store(), s.txn, a, b, "T", testing::J("{}")));
          s.edge_created(id, a, b);
        }
        return {};
      });
      if (!r) return;
    }
  });
  for (int round = 0; round < 15; ++round) {
    auto s = csr::build_snapshot(store(), false, 4);
    ASSERT_TRUE(s) << s.error().to_string();
    std::vector<uint64_t> out = s->out_edge_ids, in = s->in().edge_ids;
    std::sort(out.begin(), out.end());
    std::sort(in.begin(), in.end());
    ASSERT_EQ(out, in);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i) << "round " << round;
  }
  stop.store(true);
  writer.join();
}

// The caller's read transaction is older than what a helper would read:
// the build shows the caller's state, read by the caller alone.
TEST_F(SnapshotBuild, ThreadedBuildKeepsTheCallersOlderState) {
  std::vector<uint64_t> ids = nodes(300);
  std::vector<std::tuple<uint64_t, uint64_t, std::string>> first, later;
  for (size_t i = 0; i < ids.size(); ++i) {
    first.emplace_back(ids[i], ids[(i * 7 + 1) % ids.size()], "A");
    later.emplace_back(ids[(i * 3) % ids.size()], ids[i], "B");
  }
  edges(first);
  csr::CsrSnapshot s;
  {
    auto held = store().begin_read();
    ASSERT_TRUE(held);
    std::thread([&] { edges(later); }).join();
    auto built = csr::build_snapshot_in(store(), *held, false, 4);
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->version, held->id());
    s = std::move(*built);
  }
  EXPECT_EQ(s.out_targets.size(), first.size());
  expect_matches_model(s, ids, first.size());
}

// A key shorter than 8 bytes after the last node, and one between two nodes
// (ids 255 and 256), which only the range holding it meets.
TEST_F(SnapshotBuild, ShortNodeKeyIsAStorageError) {
  nodes(300);
  for (std::string key : {std::string("abc"), std::string("\0\0\0\0\0\0\x01", 7)}) {
    write([&](lmdb::WriteTxn& txn) { return txn.put(store().nodes, key, ""); });
    for (uint32_t threads : kThreadCounts) {
      auto s = csr::build_snapshot(store(), false, threads);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().kind(), graph::GraphError::Kind::Storage);
    }
    write([&](lmdb::WriteTxn& txn) { return txn.del(store().nodes, key); });
  }
}

}  // namespace
}  // namespace quilfen
