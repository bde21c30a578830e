// The GraphBLAS matrices: the tiers a build makes from a snapshot, the
// incremental update from the change log.
#include <cmath>
#include <map>
#include <shared_mutex>

#include "analytics/analytics.h"
#include "csr/build.h"
#include "csr/csr_fixture.h"
#include "graph/node.h"
#include "graph/snapshots.h"
#include "matrices/matrices.h"

namespace quilfen {
namespace {

using testing::CsrTest;

// Matrices are reached in two ways here: build() makes a detached set from a fresh snapshot, while
// in_place() reads the set that graph_ holds and that apply_pending and ensure_matrices keep
// current.
class MatricesTest : public CsrTest {
 protected:
  // The true asks for a snapshot with weights. The weight tier cannot be built without them, as
  // WeightTierNeedsAWeightedSnapshot shows by passing false.
  std::shared_ptr<csr::CsrSnapshot> weighted() {
    auto s = csr::build_snapshot(store(), true);
    EXPECT_TRUE(s) << s.error().to_string();
    return std::make_shared<csr::CsrSnapshot>(std::move(*s));
  }
  // Gives null after a failed build, so callers assert the pointer before they use it.
  std::unique_ptr<matrices::GraphMatrices> build(bool pr, bool w) {
    auto m = matrices::build(weighted(), pr, w, 2);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? std::move(*m) : nullptr;
  }
  // (row, col) -> value of every stored entry.
  template <typename T>
  static std::map<std::pair<uint64_t, uint64_t>, T> entries(const matrices::SparseMatrix& m) {
    // The count is read first because extractTuples needs arrays that are already large enough.
    // Its n goes in as their capacity and comes back as the number of tuples written.
    GrB_Index n = 0;
    EXPECT_EQ(GrB_Matrix_nvals(&n, m.get()), GrB_SUCCESS);
    std::vector<GrB_Index> r(n), c(n);
    std::vector<T> v(n);
    // T has to be int32_t, float or double: anything else falls into the last branch, where the
    // FP64 call does not accept its pointer.
    if constexpr (std::is_same_v<T, int32_t>) {
      EXPECT_EQ(GrB_Matrix_extractTuples_INT32(r.data(), c.data(), v.data(), &n, m.get()),
                GrB_SUCCESS);
    } else if constexpr (std::is_same_v<T, float>) {
      EXPECT_EQ(GrB_Matrix_extractTuples_FP32(r.data(), c.data(), v.data(), &n, m.get()),
                GrB_SUCCESS);
    } else {
      EXPECT_EQ(GrB_Matrix_extractTuples_FP64(r.data(), c.data(), v.data(), &n, m.get()),
                GrB_SUCCESS);
    }
    std::map<std::pair<uint64_t, uint64_t>, T> out;
    // GraphBLAS promises no order for extracted tuples, so they go into a map and comparisons do
    // not depend on it.
    for (GrB_Index i = 0; i < n; ++i) out[{r[i], c[i]}] = v[i];
    return out;
  }
  // The reference belongs to whatever set graph_ holds at the moment. A rebuild may replace that
  // set, so tests call this again after each step instead of keeping the result.
  const matrices::GraphMatrices& in_place() { return *graph_.matrices->matrices; }
};

TEST_F(MatricesTest, EmptySnapshotGivesEmptyMatrices) {
  auto m = build(true, true);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->node_count, 0u);
  EXPECT_TRUE(entries<int32_t>(m->adjacency).empty());
  // Tiers that were asked for are present even with no nodes: empty, not absent.
  EXPECT_TRUE(m->pagerank_tier && m->weight_tier);
}

TEST_F(MatricesTest, TiersFromAMultigraph) {
  // Positions follow node ids: a 0, b 1, c 2, d 3.
  uint64_t a = node(), b = node(), c = node(), d = node();
  edge(a, b, "T", R"({"weight": 4})");
  edge(a, b, "T", R"({"cost": 2.5})");
  // The weight here is -2.5 from "capacity"; "cap" is present too but is not used. Negative
  // weights are kept as they are.
  edge(a, c, "T", R"({"capacity": -2.5, "cap": 7})");
  // "weight" is present but is text, so this loop weighs 1. The usable "cost" of 3 is not
  // consulted.
  edge(a, a, "T", R"({"weight": "heavy", "cost": 3})");
  edge(b, c);
  edge(c, d);
  // A second type between the same nodes shares their cell. c then has k = 2 with both edges going
  // to d, which gives P(3, 2) = 2 / 2 = 1.
  edge(c, d, "U");
  auto m = build(true, true);
  ASSERT_TRUE(m);
  using E = std::map<std::pair<uint64_t, uint64_t>, int32_t>;
  // Seven relationships make five entries. A cell holds 1 however many edges join the pair, so it
  // records presence and not a count.
  E a_expect = {{{0, 1}, 1}, {{0, 2}, 1}, {{0, 0}, 1}, {{1, 2}, 1}, {{2, 3}, 1}};
  EXPECT_EQ(entries<int32_t>(m->adjacency), a_expect);
  E t_expect;
  for (const auto& [k, v] : a_expect) t_expect[{k.second, k.first}] = v;
  EXPECT_EQ(entries<int32_t>(m->adjacency_t), t_expect);
  // P(t, s) = c / k as 32-bit floats: a has k = 4 (two to b).
  std::map<std::pair<uint64_t, uint64_t>, float> p_expect = {{{1, 0}, 2.0f / 4.0f},
                                                             {{2, 0}, 1.0f / 4.0f},
                                                             {{0, 0}, 1.0f / 4.0f},
                                                             {{2, 1}, 1.0f},
                                                             {{3, 2}, 1.0f}};
  // Exact comparison works because 0.5, 0.25 and 1 have exact float forms.
  EXPECT_EQ(entries<float>(*m->pagerank_tier), p_expect);
  // W keeps the lightest of parallel relationships; the first present key
  // decides and a non-number weighs 1.
  std::map<std::pair<uint64_t, uint64_t>, double> w_expect = {
      {{0, 1}, 2.5}, {{0, 2}, -2.5}, {{0, 0}, 1.0}, {{1, 2}, 1.0}, {{2, 3}, 1.0}};
  EXPECT_EQ(entries<double>(*m->weight_tier), w_expect);
  EXPECT_EQ(m->paired()->node_count(), 4u);
}

TEST_F(MatricesTest, WeightTierNeedsAWeightedSnapshot) {
  node();
  auto s = csr::build_snapshot(store(), false);
  ASSERT_TRUE(s);
  auto m = matrices::build(std::make_shared<csr::CsrSnapshot>(std::move(*s)), false, true, 1);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().to_string(),
            "invalid argument: the weighted matrix tier needs a snapshot built by "
            "CsrSnapshot::build_weighted");
}

TEST_F(MatricesTest, ApplyPendingFollowsParallelRelationships) {
  uint64_t a = node(), b = node();
  uint64_t e1 = edge(a, b), e2 = edge(a, b);
  ASSERT_TRUE(matrices::apply_pending(graph_));
  ASSERT_TRUE(in_place().paired());
  // The write scope is told the end points but not which edge went. That alone cannot show whether
  // the cell should be cleared, since a parallel edge may remain.
  auto remove = [&](uint64_t id) {
    auto r = graph::write(graph_, [&](graph::WriteScope& s) -> graph::Result<void> {
      QF_TRY(node::delete_edge(store(), s.txn, id));
      s.edge_removed(a, b);
      return {};
    });
    ASSERT_TRUE(r) << r.error().to_string();
  };
  remove(e1);
  ASSERT_TRUE(matrices::apply_pending(graph_));
  EXPECT_EQ(entries<int32_t>(in_place().adjacency).size(), 1u);  // e2 still joins them
  remove(e2);
  ASSERT_TRUE(matrices::apply_pending(graph_));
  EXPECT_TRUE(entries<int32_t>(in_place().adjacency).empty());
  EXPECT_TRUE(entries<int32_t>(in_place().adjacency_t).empty());
  // The matrices changed in place, so they no longer describe a snapshot.
  EXPECT_FALSE(in_place().paired());
  // Applied changes leave the log, so a later call does not apply them again.
  EXPECT_TRUE(state().pending.empty());
}

TEST_F(MatricesTest, ApplyPendingGrowsForNewNodes) {
  uint64_t a = node();
  ASSERT_TRUE(matrices::apply_pending(graph_));
  // Kept only to compare addresses, which tells an update of the same object from a replacement.
  const matrices::GraphMatrices* before = &in_place();
  uint64_t b = node(), c = node();
  // One edge joins two new nodes and the next leads back to the old one, so both rows and columns
  // must have grown: b to c is (1, 2) and c to a is (2, 0).
  edge(b, c);
  edge(c, a);
  ASSERT_TRUE(matrices::apply_pending(graph_));
  ASSERT_EQ(&in_place(), before);  // updated, not rebuilt
  EXPECT_EQ(in_place().node_count, 3u);
  EXPECT_EQ(in_place().id_at(1), b);
  EXPECT_EQ(*in_place().position_of(c), 2u);
  std::map<std::pair<uint64_t, uint64_t>, int32_t> expect = {{{1, 2}, 1}, {{2, 0}, 1}};
  EXPECT_EQ(entries<int32_t>(in_place().adjacency), expect);
  // A computation that needs the pair rebuilds first.
  std::shared_ptr<const csr::CsrSnapshot> seen;
  const graph::StatementContext ctx(graph_);
  auto read = graph::StatementContext::OwnRead::begin(ctx);
  ASSERT_TRUE(read);
  // The updates above left the matrices without a snapshot. The callback can only see a pair if a
  // rebuild came first, even though neither optional tier is asked for.
  auto r = analytics::with_current_matrices(
      ctx, false, false,
      [&](const matrices::GraphMatrices& m, const csr::CsrSnapshot& s) -> graph::Result<void> {
        EXPECT_EQ(m.paired().get(), &s);
        EXPECT_EQ(s.node_count(), 3u);
        return {};
      });
  // The checks inside the callback do not run if the call fails before reaching it, so the result
  // is checked as well.
  EXPECT_TRUE(r);
}

TEST_F(MatricesTest, RebuildKeepsTiersAndAddsWanted) {
  node();
  ASSERT_TRUE(csr::ensure_matrices(graph_, true, false));
  EXPECT_TRUE(in_place().pagerank_flag);
  EXPECT_FALSE(in_place().weight_flag);
  ASSERT_TRUE(csr::ensure_matrices(graph_, false, true));
  EXPECT_TRUE(in_place().pagerank_flag && in_place().weight_flag);
  // The extra node makes the matrices out of date, so the next call has real work to do. It asks
  // for no tier, yet both earlier ones must survive.
  node();
  ASSERT_TRUE(csr::ensure_matrices(graph_, false, false));
  EXPECT_TRUE(in_place().pagerank_flag && in_place().weight_flag);
  EXPECT_EQ(in_place().node_count, 2u);
  // The published snapshot never carries weights.
  EXPECT_FALSE(state().load()->weights);
}

TEST_F(MatricesTest, BackgroundRebuildReplacesMatrices) {
  node();
  ASSERT_TRUE(csr::ensure_matrices(graph_, true, false));
  nodes(1000);
  // Nothing asks for the matrices after the nodes are added, so the new count comes from the
  // background work. The test waits for it before it takes the read lock.
  csr::wait_for_rebuild(state());
  std::shared_lock<std::shared_mutex> read(graph_.matrices->lock);
  EXPECT_EQ(in_place().node_count, 1001u);
  EXPECT_TRUE(in_place().pagerank_flag);
  EXPECT_EQ(in_place().paired(), state().load());
}

}  // namespace
}  // namespace quilfen
