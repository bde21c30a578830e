// The counting kernels against hand-checked cases and against brute-force
// enumeration of relationship tuples on random multigraphs (parallel
// relationships, self-loops, two labels, two types).
#include <algorithm>
#include <random>
#include <set>

#include "csr/csr_fixture.h"
#include "graph/algo/degree.h"
#include "graph/algo/neighbours.h"
#include "graph/algo/triangles.h"
#include "graph/algo/two_hop_paths.h"
#include "graph/node.h"
#include "graph/node_scan.h"

// Option structs are written with designated initializers naming only the
// fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace quilfen {
namespace {

using algo::PositionMask;
using std::nullopt;
using std::optional;
using std::string;
using testing::J;

// Runs the graph-counting kernels on small graphs written through the store, on random multigraphs
// and on snapshots built in memory, and compares the results with worked numbers or a plain
// enumeration. The fixture's helpers wrap the triangle and path kernels, and the path helper also
// sets the serial count against the parallel one. The random fixture keeps its own model of the
// graph, relationships in rels_ and labels in labels_, which the brute-force counters walk. Masks
// and per-node arrays are indexed by snapshot position rather than node id, so a test finishes its
// writes before it takes the snapshot and builds masks from it.
class Kernels : public testing::CsrTest {
 protected:
  uint64_t triangles(algo::TrianglePattern p = {}) {
    graph::StatementContext ctx(graph_);
    // Kept in a local so that it stays in scope until the count below is done.
    auto read = graph::StatementContext::OwnRead::begin(ctx);
    EXPECT_TRUE(read) << read.error().to_string();
    auto c = algo::triangle_count(ctx, p);
    EXPECT_TRUE(c) << c.error().to_string();
    // On failure the result is the largest 64-bit value, which matches no expected count, so the
    // caller's comparison fails too.
    return c.value_or(~0ull);
  }
  // Resolves the type names to ids, counts once serially over all positions and once with three
  // workers, expects both to agree and returns the serial count. The masks apply to the start,
  // middle and end node in that order.
  uint64_t paths(optional<string> t1 = nullopt, optional<string> t2 = nullopt,
                 algo::PathMasks masks = {}, bool ends_apart = false) {
    // The snapshot is fetched before the read transaction opens, because a thread holds one read
    // transaction at a time.
    auto s = current();
    auto txn = store().begin_read();
    optional<uint32_t> k1, k2;
    // A name the store does not know becomes ~0u, an id no relationship is expected to carry.
    // Leaving the key empty would instead mean every type and count too much.
    if (t1) k1 = store().type_id(*txn, *t1).value().value_or(~0u);
    if (t2) k2 = store().type_id(*txn, *t2).value().value_or(~0u);
    uint64_t serial = algo::count_paths_range(k1, k2, *s, masks, 0, s->node_count(), ends_apart);
    // The range size is rounded up so that three ranges cover every position: 7 nodes give (7 + 2)
    // / 3 = 3, hence 0-3, 3-6 and 6-7.
    auto parallel = algo::count_paths_parallel(3, (s->node_count() + 2) / 3, s->node_count(), k1,
                                               k2, *s, masks, ends_apart);
    EXPECT_TRUE(parallel);
    EXPECT_EQ(parallel.value_or(~0ull), serial);
    return serial;
  }
  // The mask of the given node ids over the current snapshot.
  PositionMask mask_of(std::initializer_list<uint64_t> ids) {
    // The mask fits only snapshots with the same positions, so build it after the last write that
    // adds or removes nodes.
    return algo::id_mask(*current(), std::vector<uint64_t>(ids));
  }
};

// ---- Triangles

TEST_F(Kernels, TriangleCases) {
  EXPECT_EQ(triangles(), 0u);  // empty database
  uint64_t a = node({"Only"}), b = node(), c = node();
  edge(a, b);
  edge(b, c);
  EXPECT_EQ(triangles(), 0u);
  edge(a, c);  // transitive, no cycle
  EXPECT_EQ(triangles(), 0u);
  edge(c, a);
  // One cycle a->b->c->a is counted once for each relationship it can start from, hence 3. The
  // a->c relationship closes nothing.
  EXPECT_EQ(triangles(), 3u);
  // Labels belong to pattern places, not to the cycle as a whole. With "Only" on the second node,
  // just the rotation c->a->b->c fits.
  EXPECT_EQ(triangles({{}, {"Only", nullopt, nullopt}}), 1u);
  // A type or label that does not exist matches nothing and is not an error.
  EXPECT_EQ(triangles({{"Missing", nullopt, nullopt}, {}}), 0u);
  EXPECT_EQ(triangles({{}, {"NoSuchLabel", nullopt, nullopt}}), 0u);
  edge(a, b);  // a parallel relationship in the cycle
  // Either of the two a->b relationships completes the cycle, so there are 2 cycles with 3
  // rotations each.
  EXPECT_EQ(triangles(), 6u);
}

TEST_F(Kernels, TriangleSelfLoops) {
  uint64_t a = node(), b = node();
  edge(a, b);
  edge(b, a);
  edge(b, b);
  EXPECT_EQ(triangles(), 3u);  // (a,b,b), (b,a,b), (b,b,a)
  uint64_t lone = node();
  edge(lone, lone, "S");
  algo::TrianglePattern s_only{{"S", "S", "S"}, {}};
  // A triangle needs three different relationships, so one loop cannot fill all three places. The
  // "S" types keep the earlier "T" relationships out of this count.
  EXPECT_EQ(triangles(s_only), 0u);
  edge(lone, lone, "S");
  edge(lone, lone, "S");
  // Three loops on one node can fill the three places in any order: 3 * 2 * 1 = 6.
  EXPECT_EQ(triangles(s_only), 6u);
}

// ---- Two-hop paths

TEST_F(Kernels, PathCases) {
  uint64_t a = node(), b = node(), c = node();
  edge(a, b);
  edge(b, c);
  EXPECT_EQ(paths(), 1u);
  edge(a, b);
  // Paths are counted by relationship, not by node: two a->b times one b->c.
  EXPECT_EQ(paths(), 2u);
  // The only end is c, which this mask leaves out. The next case leaves out the only middle node,
  // b.
  EXPECT_EQ(paths(nullopt, nullopt, {nullopt, nullopt, mask_of({a, b})}), 0u);
  EXPECT_EQ(paths(nullopt, nullopt, {nullopt, mask_of({a, c}), nullopt}), 0u);
  EXPECT_EQ(paths(nullopt, nullopt, {mask_of({a}), nullopt, nullopt}), 2u);
}

TEST_F(Kernels, PathSelfLoopsAndTypes) {
  uint64_t a = node();
  edge(a, a);
  // The two hops must be different relationships, so a single loop makes no path.
  EXPECT_EQ(paths(), 0u);
  edge(a, a);
  // With two loops either may come first, giving 2 * 1 ordered pairs.
  EXPECT_EQ(paths(), 2u);
  uint64_t x = node(), y = node(), z = node();
  edge(x, y, "LIKES");
  edge(y, z, "KNOWS");
  edge(y, x, "KNOWS");
  EXPECT_EQ(paths("KNOWS", "LIKES"), 1u);  // y->x->y
  EXPECT_EQ(paths("LIKES", "KNOWS"), 2u);  // x->y->z, x->y->x
  // A self-loop whose node fails the end mask pairs with nothing.
  EXPECT_EQ(paths(nullopt, nullopt, {nullopt, nullopt, mask_of({x})}), 1u);  // y->x only
}

TEST_F(Kernels, PathBackAndForth) {
  uint64_t a = node(), b = node();
  edge(a, b);
  edge(b, a);
  // a->b->a and b->a->b both count, since the ends may be the same node unless ends_apart is set.
  EXPECT_EQ(paths(), 2u);
}

// A snapshot made straight from an edge list (no store), for sizes where
// writing through the store would dominate the test; its incoming rows are
// derived on first use.
csr::CsrSnapshot snapshot_of(uint32_t n, std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> e) {
  // Sorting puts the relationships of one source next to each other, as the offset rows need. Ids
  // are then given in sorted order, not in the caller's order.
  std::sort(e.begin(), e.end());
  csr::CsrSnapshot s;
  s.node_ids.resize(n);
  for (uint32_t p = 0; p < n; ++p) s.node_ids[p] = p, s.positions[p] = p;
  // There is one offset more than there are nodes, so row p runs from out_offsets[p] to
  // out_offsets[p + 1], the last row included.
  s.out_offsets.assign(n + 1, 0);
  for (uint64_t id = 0; id < e.size(); ++id) {
    auto [src, dst, type] = e[id];
    // Each row's size is counted one slot to the right, so that the running sum below turns sizes
    // into row starts. For 3 nodes with 0->1 and 1->2 the slots hold 0,1,1,0 and end as 0,1,2,2.
    ++s.out_offsets[src + 1];
    s.out_targets.push_back(dst);
    s.out_types.push_back(type);
    s.out_edge_ids.push_back(id);
  }
  // Must run in ascending order, because each step adds the total already summed up to p.
  for (uint32_t p = 0; p < n; ++p) s.out_offsets[p + 1] += s.out_offsets[p];
  return s;
}

TEST(PathsParallel, LargeGraphEqualsSerial) {
  const uint32_t n = 1u << 18;
  std::mt19937 rng(11);
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> e;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t s = rng() % n;
    // Every 97th relationship is made a self-loop, so the rule against using one relationship
    // twice is exercised at this size too.
    e.emplace_back(s, i % 97 == 0 ? s : rng() % n, rng() % 2);
  }
  csr::CsrSnapshot s = snapshot_of(n, e);
  // Stops the test if the threshold outgrows this graph of 262144 nodes and as many relationships,
  // 524288 together.
  ASSERT_GE(s.node_count() + s.edge_count(), algo::kParallelPathThreshold);
  PositionMask half(n);
  for (uint32_t p = 0; p < n; ++p) half[p] = p % 2;
  for (const algo::PathMasks& masks : {algo::PathMasks{}, algo::PathMasks{half, nullopt, half},
                                       algo::PathMasks{nullopt, half, nullopt}}) {
    for (optional<uint32_t> t : {optional<uint32_t>(), optional<uint32_t>(1)}) {
      for (bool apart : {false, true}) {
        uint64_t serial = algo::count_paths_range(t, nullopt, s, masks, 0, n, apart);
        // Without this, a serial and a parallel count that were both zero would pass as equal.
        EXPECT_GT(serial, 0u);
        for (uint64_t w : {2u, 4u}) {
          auto parallel =
              algo::count_paths_parallel(w, (n + w - 1) / w, n, t, nullopt, s, masks, apart);
          ASSERT_TRUE(parallel);
          EXPECT_EQ(*parallel, serial);
        }
      }
    }
  }
}

TEST(PathsParallel, FaultingWorkerIsReportedAfterAllFinish) {
  csr::CsrSnapshot s = snapshot_of(8, {{0, 1, 0}, {1, 2, 0}});
  // Static, so that the hook can use it without capturing anything.
  static std::atomic<int> finished{0};
  // Reset here because a static keeps its value when the test is repeated in one process.
  finished = 0;
  algo::detail::path_worker_hook = [](uint64_t i) {
    if (i == 1) throw std::runtime_error("boom");
    ++finished;
  };
  auto r = algo::count_paths_parallel(4, 2, 8, nullopt, nullopt, s, {});
  // The hook is shared by the whole process. It is cleared before the first assertion that can
  // leave the test, or later path counts would throw as well.
  algo::detail::path_worker_hook = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "corrupt storage: path-count worker panicked");
  // Of the four workers, number 1 throws before it reaches the counter, which leaves three.
  EXPECT_EQ(finished.load(), 3);
}

// ---- Grouped degree

TEST_F(Kernels, GroupedDegreeCases) {
  // The expected arrays below are in position order, with a, b and c at 0, 1 and 2.
  uint64_t a = node(), b = node(), c = node();
  edge(a, b);
  edge(a, c);
  edge(b, c);
  auto s = current();
  struct Case {
    algo::GroupBy by;
    // Limits which nodes on the grouped side are counted; nullopt admits all of them.
    optional<PositionMask> group;
    std::vector<uint64_t> counts;
    std::vector<uint8_t> touched;
  } cases[] = {
      {algo::GroupBy::Source, nullopt, {2, 1, 0}, {1, 1, 0}},
      {algo::GroupBy::Target, nullopt, {0, 1, 2}, {0, 1, 1}},
      {algo::GroupBy::Source, mask_of({b}), {0, 1, 0}, {0, 1, 0}},
  };
  for (const auto& k : cases) {
    std::vector<uint64_t> counts(3, 0);
    std::vector<uint8_t> touched(3, 0);
    algo::grouped_degree(*s, 3, nullopt, k.by, k.group, nullopt, touched, counts);
    EXPECT_EQ(counts, k.counts);
    EXPECT_EQ(touched, k.touched);
    // The arrays accumulate.
    algo::grouped_degree(*s, 3, nullopt, k.by, k.group, nullopt, touched, counts);
    // A second call adds to what the arrays hold, so a caller that wants plain counts must pass
    // them zeroed.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(counts[i], 2 * k.counts[i]);
  }
  std::vector<uint64_t> counts(3, 0);
  PositionMask marked = mask_of({c});
  algo::grouped_degree_masked(*s, 3, nullopt, algo::GroupBy::Source, nullopt, nullopt, marked,
                              counts);
  // Here the mask applies to the far end: a->c and b->c reach c and count, a->b does not.
  EXPECT_EQ(counts, (std::vector<uint64_t>{1, 1, 0}));
}

TEST_F(Kernels, GroupedDegreeSelfLoopAndLabelMask) {
  uint64_t a = node({"L"});
  edge(a, a);
  auto s = current();
  for (auto by : {algo::GroupBy::Source, algo::GroupBy::Target}) {
    std::vector<uint64_t> counts(1, 0);
    std::vector<uint8_t> touched(1, 0);
    algo::grouped_degree(*s, 1, nullopt, by, nullopt, nullopt, touched, counts);
    // The loop has its node at both ends, yet each grouping counts it once.
    EXPECT_EQ(counts[0], 1u);
    EXPECT_EQ(touched[0], 1u);
  }
  // No label gives no mask, meaning no restriction, whereas an unknown label gives a mask of zeros
  // that admits no node.
  EXPECT_EQ(algo::label_mask(1, store(), *s, nullopt).value(), nullopt);
  EXPECT_EQ(algo::label_mask(1, store(), *s, "Nobody").value(), PositionMask{0});
  EXPECT_EQ(algo::label_mask(1, store(), *s, "L").value(), PositionMask{1});
}

// ---- Random multigraphs against brute force

class RandomGraphs : public Kernels {
 protected:
  // Labels per node id.
  std::map<uint64_t, std::set<string>> labels_;

  // Adds n nodes and at least m relationships to the graph and to the model. Nothing is cleared,
  // so repeated calls grow both, and a fixed seed makes the same draws on each run.
  void make(unsigned seed, int n, int m) {
    std::mt19937 rng(seed);
    std::vector<uint64_t> ids;
    for (int i = 0; i < n; ++i) {
      std::vector<string> l;
      if (rng() % 2) l.push_back("A");
      if (rng() % 3 == 0) l.push_back("B");
      ids.push_back(node(l));
      labels_[ids.back()] = std::set<string>(l.begin(), l.end());
    }
    std::vector<std::tuple<uint64_t, uint64_t, string>> list;
    for (int i = 0; i < m; ++i) {
      uint64_t s = ids[rng() % n];
      // About one in eight is forced to be a self-loop, which plain random ends would seldom give
      // in a larger graph.
      uint64_t t = rng() % 8 == 0 ? s : ids[rng() % n];
      string type = rng() % 3 == 0 ? "Y" : "X";
      list.emplace_back(s, t, type);
      if (rng() % 6 == 0) list.emplace_back(s, t, type);  // parallel
    }
    edges(list);
  }
  bool has(uint64_t id, const optional<string>& label) {
    // An absent label accepts every node. The lookup inserts an empty set for an unknown id, which
    // is why this method is not const.
    return !label || labels_[id].contains(*label);
  }
  static bool typed(const testing::Rel& r, const optional<string>& t) { return !t || r.type == *t; }

  // Relationships by source node.
  std::map<uint64_t, std::vector<testing::Rel>> out() const {
    std::map<uint64_t, std::vector<testing::Rel>> by_src;
    for (const auto& r : rels_) by_src[r.src].push_back(r);
    return by_src;
  }

  // Tries every chain of three relationships that returns to its start. Since each relationship
  // takes a turn as r0, a cycle is counted once per rotation, as the kernel does.
  uint64_t brute_triangles(const algo::TrianglePattern& p) {
    uint64_t count = 0;
    // Looking up a node without outgoing relationships inserts an empty row while an outer loop is
    // still walking another one. That is sound with std::map, whose insertions leave references
    // valid.
    auto by_src = out();
    for (const auto& r0 : rels_)
      for (const auto& r1 : by_src[r0.dst])
        for (const auto& r2 : by_src[r1.dst]) {
          if (r2.dst != r0.src) continue;
          // Compared by id, so parallel relationships between the same nodes still count as
          // different ones.
          if (r0.id == r1.id || r1.id == r2.id || r0.id == r2.id) continue;
          if (!typed(r0, p.types[0]) || !typed(r1, p.types[1]) || !typed(r2, p.types[2])) continue;
          if (!has(r0.src, p.labels[0]) || !has(r1.src, p.labels[1]) || !has(r2.src, p.labels[2]))
            continue;
          ++count;
        }
    return count;
  }
  uint64_t brute_paths(const optional<string>& t1, const optional<string>& t2,
                       const std::array<optional<string>, 3>& l, bool ends_apart = false) {
    uint64_t count = 0;
    auto by_src = out();
    for (const auto& r1 : rels_)
      for (const auto& r2 : by_src[r1.dst])
        if (r1.id != r2.id && typed(r1, t1) && typed(r2, t2) && has(r1.src, l[0]) &&
            has(r1.dst, l[1]) && has(r2.dst, l[2]) && !(ends_apart && r2.dst == r1.src))
          ++count;
    return count;
  }
  // With a single hop, ends_apart leaves out exactly the self-loops.
  uint64_t brute_hops(const optional<string>& t, const optional<string>& from,
                      const optional<string>& to, bool ends_apart) {
    uint64_t count = 0;
    for (const auto& r : rels_)
      if (typed(r, t) && has(r.src, from) && has(r.dst, to) && !(ends_apart && r.src == r.dst))
        ++count;
    return count;
  }
};

TEST_F(RandomGraphs, TrianglesAndPathsMatchEnumeration) {
  const std::vector<optional<string>> types = {nullopt, "X", "Y"};
  const std::vector<optional<string>> labels = {nullopt, "A", "B"};
  // Each round adds another random graph beside the earlier ones.
  for (unsigned seed : {1u, 2u, 3u}) {
    // The rounds add 15, 18 and 21 nodes, so the graph grows to 15, 33 and 54.
    make(seed, 12 + seed * 3, 70);
    std::mt19937 rng(seed * 31);
    // Taken after this round's writes. Nothing is written during the trials, so masks built from
    // it also fit the snapshot that paths() fetches for itself.
    auto s = current();
    for (int trial = 0; trial < 25; ++trial) {
      algo::TrianglePattern p;
      for (int i = 0; i < 3; ++i) {
        p.types[i] = types[rng() % 3];
        p.labels[i] = labels[rng() % 3];
      }
      // The first trial has no restriction at all. The draws above are still made, so the later
      // trials do not depend on this line.
      if (trial == 0) p = {};
      EXPECT_EQ(triangles(p), brute_triangles(p)) << "seed " << seed << " trial " << trial;

      std::array<optional<string>, 3> l = {labels[rng() % 3], labels[rng() % 3], labels[rng() % 3]};
      optional<string> t1 = types[rng() % 3], t2 = types[rng() % 3];
      algo::PathMasks masks;
      for (int i = 0; i < 3; ++i)
        if (l[i]) masks[i] = algo::label_mask(s->node_count(), store(), *s, *l[i]).value();
      EXPECT_EQ(paths(t1, t2, masks), brute_paths(t1, t2, l))
          << "seed " << seed << " trial " << trial;
      // Only the paths whose end is not their start, the one hop's too.
      EXPECT_EQ(paths(t1, t2, masks, true), brute_paths(t1, t2, l, true))
          << "seed " << seed << " trial " << trial;
      // Opened after the calls above, which begin reads of their own on this thread.
      auto txn = store().begin_read();
      optional<uint32_t> k1;
      if (t1) k1 = store().type_id(*txn, *t1).value().value_or(~0u);
      for (bool apart : {false, true}) {
        // A single hop has no middle node, so only the start and end masks are passed.
        EXPECT_EQ(algo::count_one_hop_paths(*s, k1, masks[0], masks[2], apart),
                  brute_hops(t1, l[0], l[2], apart))
            << "seed " << seed << " trial " << trial;
      }
    }
  }
}

TEST_F(RandomGraphs, GroupedDegreeMatchesEnumeration) {
  make(5, 20, 90);
  auto s = current();
  const uint64_t n = s->node_count();
  const uint32_t x = type_id("X");
  auto group = algo::label_mask(n, store(), *s, "A").value();
  auto other = algo::label_mask(n, store(), *s, "B").value();
  for (auto by : {algo::GroupBy::Source, algo::GroupBy::Target}) {
    for (optional<uint32_t> type : {optional<uint32_t>(), optional<uint32_t>(x)}) {
      std::vector<uint64_t> counts(n, 0), masked(n, 0), expect(n, 0), expect_masked(n, 0);
      std::vector<uint8_t> touched(n, 0);
      // This call restricts the grouped side to label A, while the masked one below restricts the
      // far side to label B.
      algo::grouped_degree(*s, n, type, by, group, nullopt, touched, counts);
      algo::grouped_degree_masked(*s, n, type, by, nullopt, nullopt, *other, masked);
      for (const auto& r : rels_) {
        if (type && type_id(r.type) != *type) continue;
        uint64_t g = by == algo::GroupBy::Source ? r.src : r.dst;
        uint64_t o = by == algo::GroupBy::Source ? r.dst : r.src;
        // The model knows node ids but the kernels fill their arrays by position, so each id is
        // translated first.
        uint32_t gp = s->positions.at(g);
        if (labels_[g].contains("A")) ++expect[gp];
        if (labels_[o].contains("B")) ++expect_masked[gp];
      }
      EXPECT_EQ(counts, expect);
      EXPECT_EQ(masked, expect_masked);
      // The flag is 1 however many relationships were counted, and stays 0 where the label or type
      // filter let none through.
      for (uint64_t p = 0; p < n; ++p) EXPECT_EQ(touched[p], expect[p] > 0 ? 1 : 0);
    }
  }
}

// ---- Batch neighbour counts and incident entries

TEST_F(Kernels, BatchNeighbourCounts) {
  uint64_t a = node(), b = node({"L"}, R"({"p": 1})"), c = node();
  edge(a, b);
  edge(a, c);
  using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
  auto run = [&](std::vector<uint64_t> batch, algo::NeighbourCountOptions o) {
    const graph::StatementContext ctx(graph_);
    auto r = algo::batch_neighbour_counts(ctx, nullptr, batch, o);
    EXPECT_TRUE(r) << r.error().to_string();
    return r.value_or(Pairs{});
  };
  const uint64_t x = 999;
  // One pair per batch entry, in batch order: a repeated id is answered again and an id without a
  // node gives zeros. The first number counts matching neighbours, the second those that have the
  // requested property; with no property asked for, they are equal.
  EXPECT_EQ(run({a, a, x}, {}), (Pairs{{2, 2}, {2, 2}, {0, 0}}));
  EXPECT_EQ(run({a}, {.target_labels = {"L"}}), (Pairs{{1, 1}}));
  EXPECT_EQ(run({b, a}, {.incoming = true}), (Pairs{{1, 1}, {0, 0}}));
  // An empty list of allowed targets admits nobody, unlike an absent list, which sets no limit.
  EXPECT_EQ(run({a}, {.allowed_targets = std::vector<uint64_t>{}}), (Pairs{{0, 0}}));
  EXPECT_EQ(run({a}, {.allowed_targets = std::vector<uint64_t>{c, x}}), (Pairs{{1, 1}}));
  EXPECT_EQ(run({a}, {.type = "NoSuchType"}), (Pairs{{0, 0}}));
  EXPECT_EQ(run({a}, {.type = "T"}), (Pairs{{2, 2}}));
  // Both neighbours match, but only b has p.
  EXPECT_EQ(run({a}, {.property = "p"}), (Pairs{{2, 1}}));
  // A target must carry all the listed labels, and b has just "L".
  EXPECT_EQ(run({a}, {.target_labels = {"L", "Other"}}), (Pairs{{0, 0}}));
  EXPECT_EQ(run({}, {}), Pairs{});
  auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
    QF_TRY(txn::update_node(store(), s.txn, c, J(R"({"p": 2})")));
    s.node_updated(c);
    return {};
  });
  ASSERT_TRUE(r);
  // c has now gained p, so the second number rises from 1 to 2.
  EXPECT_EQ(run({a}, {.property = "p"}), (Pairs{{2, 2}}));
}

// Rows over distinct entries, each row leaving out earlier relationships
// and ends (repeated, absent, not nodes), in every direction, typed or not,
// with a label filter: each row's count is the enumeration's.
TEST_F(RandomGraphs, NeighbourCountsOfRowsWithExclusionsMatchEnumeration) {
  make(11, 14, 70);
  std::vector<uint64_t> ids;
  for (const auto& [id, _] : labels_) ids.push_back(id);
  const uint64_t not_a_node = 999999;
  std::mt19937 rng(5);
  struct Case {
    bool incoming, both;
    optional<string> type, label;
  };
  for (const Case& c : {Case{false, false, nullopt, nullopt}, Case{false, false, "X", nullopt},
                        Case{true, false, "X", "A"}, Case{false, true, nullopt, nullopt},
                        Case{false, true, "X", "B"}, Case{true, false, nullopt, "A"}}) {
    algo::NeighbourCountOptions o{.type = c.type, .incoming = c.incoming, .both = c.both};
    if (c.label) o.target_labels = {*c.label};
    // The widths say how many exclusions belong to each row: row k owns excluded[k] and the pair
    // excluded_targets[2k] and [2k + 1].
    o.excluded_width = 1;
    o.excluded_targets_width = 2;
    std::vector<uint64_t> batch = ids;
    batch.push_back(not_a_node);
    // Each row is an index into batch, so many rows can share one entry and the result has one
    // pair per row.
    std::vector<uint32_t>& rows = o.rows.emplace();
    for (int k = 0; k < 60; ++k) {
      rows.push_back(static_cast<uint32_t>(rng() % batch.size()));
      // About a third name a real relationship, which need not touch the row's node; the rest name
      // an id that matches nothing.
      o.excluded.push_back(rng() % 3 == 0 ? rels_[rng() % rels_.size()].id : not_a_node);
      const uint64_t end = ids[rng() % ids.size()];
      o.excluded_targets.push_back(end);
      o.excluded_targets.push_back(rng() % 3 == 0 ? end
                                   : rng() % 2    ? not_a_node
                                                  : ids[rng() % ids.size()]);
    }
    // The last rows exclude nothing.
    for (int k = 0; k < 10; ++k) rows.push_back(static_cast<uint32_t>(rng() % batch.size()));
    const graph::StatementContext ctx(graph_);
    auto got = algo::batch_neighbour_counts(ctx, nullptr, batch, o);
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ(got->size(), rows.size());
    for (size_t k = 0; k < rows.size(); ++k) {
      const uint64_t from = batch[rows[k]];
      uint64_t expect = 0;
      for (const auto& r : rels_) {
        if (!typed(r, c.type)) continue;
        // An undirected case sets both, which turns on the outgoing test here and the incoming one
        // below.
        const bool out_match = (!c.incoming || c.both) && r.src == from;
        // Undirected, a self-loop matches once.
        const bool in_match = (c.incoming || c.both) && r.dst == from && !(c.both && r.src == from);
        for (const bool outgoing : {true, false}) {
          if (!(outgoing ? out_match : in_match)) continue;
          const uint64_t other = outgoing ? r.dst : r.src;
          if (!has(other, c.label)) continue;
          // The exclusion lists end after 60 rows, so the row number must be tested before they
          // are indexed.
          if (k < 60 && (o.excluded[k] == r.id || o.excluded_targets[2 * k] == other ||
                         o.excluded_targets[2 * k + 1] == other)) {
            continue;
          }
          ++expect;
        }
      }
      EXPECT_EQ((*got)[k], (std::pair<uint64_t, uint64_t>{expect, expect})) << "row " << k;
    }
  }
}

TEST_F(Kernels, AdjacentEntriesListSelfLoopInBothDirections) {
  uint64_t a = node(), b = node();
  uint64_t loop = edge(a, a, "S");
  uint64_t out = edge(a, b, "T");
  uint64_t in = edge(b, a, "T");
  // The ids first: a thread holds one read transaction at a time.
  const uint32_t s = type_id("S"), t = type_id("T");
  auto txn = store().begin_read();
  ASSERT_TRUE(txn);
  auto e = algo::adjacent_entries(store(), *txn, a);
  ASSERT_TRUE(e);
  // Outgoing entries come first, then incoming ones. Each holds the node at the other end, the
  // relationship id, the type id and whether it is outgoing, so the loop appears twice with the
  // same id.
  EXPECT_EQ(*e,
            (std::vector<algo::AdjacentEntry>{
                {a, loop, s, true}, {b, out, t, true}, {a, loop, s, false}, {b, in, t, false}}));
}

TEST_F(Kernels, NodeIdScan) {
  auto ids = nodes(5);
  auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
    QF_TRY(node::delete_node(store(), s.txn, ids[2]));
    s.node_deleted();
    return {};
  });
  ASSERT_TRUE(r);
  auto scanned = graph::scan_node_ids(store());
  ASSERT_TRUE(scanned);
  // Ids come back in ascending order, and the deleted one simply leaves a gap.
  EXPECT_EQ(*scanned, (std::vector<uint64_t>{ids[0], ids[1], ids[3], ids[4]}));
  // Inside a write transaction the writer sees its own node.
  auto w = store().begin_write();
  ASSERT_TRUE(w);
  uint64_t extra = txn::create_node(store(), *w, std::vector<string>{}, J("{}")).value();
  EXPECT_EQ(graph::scan_node_ids_in(store(), *w).value().back(), extra);
  // Drops the extra node and ends the write transaction. LMDB allows one writer at a time, so the
  // write below could not begin while this one was open.
  w->abort();
  write([&](lmdb::WriteTxn& t) { return t.put(store().nodes, "abc", ""); });
  // A three-byte key cannot hold a 64-bit node id, so the scan reports a storage error instead of
  // skipping the entry.
  EXPECT_EQ(graph::scan_node_ids(store()).error().kind(), graph::GraphError::Kind::Storage);
}

}  // namespace
}  // namespace quilfen
