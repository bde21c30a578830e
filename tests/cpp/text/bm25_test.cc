// BM25 formulas and the top-k selection: WAND must return exactly the set
// the exhaustive selection returns, ties included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

#include "text/bm25.h"

namespace quilfen::text {
namespace {

// Scores equal to the term frequency: lets a test choose every score.
class TfScorer final : public TextScorer {
 public:
  float idf(uint64_t, uint64_t) const override { return 1.0f; }
  float term_score(uint32_t tf, uint32_t, float, float, float qtf) const override {
    return static_cast<float>(tf) * qtf;
  }
  // WAND skips nodes on the strength of this bound, so it must not be below a term's score. It
  // leaves out qtf, which cursor() multiplies in.
  float upper_bound(float, uint32_t max_tf) const override { return static_cast<float>(max_tf); }
};

// Builds the cursor of one term from its postings, which the tests list in ascending node order; n
// is the number of nodes that idf is computed against.
TermCursor cursor(std::vector<Posting> p, const TextScorer& s, uint64_t n = 10, float qtf = 1) {
  TermCursor c;
  uint32_t max_tf = 0;
  for (const Posting& x : p) max_tf = std::max(max_tf, x.tf);
  c.idf = s.idf(n, p.size());
  // term_score scales with qtf, so the bound has to as well: with max_tf 4 and qtf 2 a node can
  // score 8, and a bound of 4 would let WAND skip it.
  c.bound = s.upper_bound(c.idf, max_tf) * qtf;
  c.qtf = qtf;
  // Moved last, because the size and the largest tf are read from p above.
  c.postings = std::move(p);
  return c;
}

// The return value tells whether the lookup worked; the length of 0 does not matter to TfScorer,
// which ignores it.
const DocLengthFn kNoLengths = [](uint64_t, uint32_t& dl) {
  dl = 0;
  return true;
};

// Puts a selection into one fixed order, best score first and then the lower node, so that results
// can be compared as sets.
std::vector<ScoredNode> sorted(std::vector<ScoredNode> v) {
  std::sort(v.begin(), v.end(), [](const ScoredNode& a, const ScoredNode& b) {
    return a.score != b.score ? a.score > b.score : a.node < b.node;
  });
  return v;
}

TEST(Bm25, Formulas) {
  EXPECT_FLOAT_EQ(bm25_idf(3, 1), std::log(1.0f + 2.5f / 1.5f));
  // A term found in all the nodes still has a positive idf, since the 1 inside the logarithm keeps
  // its argument above 1.
  EXPECT_GT(bm25_idf(5, 5), 0.0f);
  EXPECT_FLOAT_EQ(bm25_idf(5, 5), std::log(1.0f + 0.5f / 5.5f));
  const float idf = bm25_idf(3, 1);
  // dl == avgdl: tf (k1 + 1) / (tf + k1).
  EXPECT_FLOAT_EQ(bm25_term_score(2, 4, 4.0f, idf, 1), idf * 2 * 2.2f / (2 + 1.2f));
  // avgdl of 0 or NaN counts the ratio as 1.
  EXPECT_EQ(bm25_term_score(2, 9, 0.0f, idf, 1), bm25_term_score(2, 4, 4.0f, idf, 1));
  EXPECT_EQ(bm25_term_score(2, 9, std::nanf(""), idf, 1), bm25_term_score(2, 4, 4.0f, idf, 1));
  EXPECT_FLOAT_EQ(bm25_term_score(2, 4, 4.0f, idf, 2), 2 * bm25_term_score(2, 4, 4.0f, idf, 1));
  // As tf grows, tf * 2.2 / (tf + 1.2) approaches 2.2 without reaching it, so the bound is that
  // limit whatever the largest tf.
  EXPECT_EQ(bm25_max_score(idf, 7), 2.2f * idf);
}

// Nodes 1 and 2 fill the two places, then node 3 with 6 pushes out node 1, the lower node of the
// tie. Node 4 only equals the k-th score of 5, and entry takes a strictly higher one.
TEST(Bm25, TiesAtTheKthScore) {
  TfScorer s;
  for (bool wand : {true, false}) {
    // {1: 5, 2: 5, 3: 6}, k = 2 -> {3, 2}; a node 4 scoring 5 is not admitted.
    for (auto postings : {std::vector<Posting>{{1, 5}, {2, 5}, {3, 6}},
                          std::vector<Posting>{{1, 5}, {2, 5}, {3, 6}, {4, 5}}}) {
      std::vector<TermCursor> c{cursor(postings, s)};
      auto got = wand ? wand_top_k(c, 2, s, 1.0f, kNoLengths)
                      : exhaustive_top_k(c, 2, s, 1.0f, kNoLengths);
      ASSERT_TRUE(got);
      // A ScoredNode lists the score first, then the node.
      EXPECT_EQ(sorted(*got), (std::vector<ScoredNode>{{6, 3}, {5, 2}}));
    }
  }
}

TEST(Bm25, WandEqualsExhaustiveOnRandomPostings) {
  // The fixed seed repeats the same rounds on each run, so a failing round number can be
  // reproduced.
  std::mt19937_64 rng(35);
  Bm25 bm25;
  TfScorer tf_scorer;
  for (int round = 0; round < 400; ++round) {
    // Odd rounds use BM25. Even rounds use whole-number scores from small tf values, which tie
    // often and so test the cut at k. The cast gives both branches a common type.
    const TextScorer& s = round % 2 ? static_cast<const TextScorer&>(bm25) : tf_scorer;
    const uint64_t n = 1 + rng() % 300;
    const size_t terms = 1 + rng() % 5;
    std::map<uint64_t, uint32_t> lengths;
    for (uint64_t node = 1; node <= n; ++node) lengths[node] = 1 + rng() % 40;
    std::vector<TermCursor> a, b;
    for (size_t t = 0; t < terms; ++t) {
      std::vector<Posting> p;
      // A node gets a posting with a chance of 1 in density: 1 takes all nodes, 6 about a sixth.
      const uint64_t density = 1 + rng() % 6;
      for (uint64_t node = 1; node <= n; ++node)
        if (rng() % density == 0) p.push_back({node, static_cast<uint32_t>(1 + rng() % 4)});
      // If this happens for each term, both selections run without any cursors.
      if (p.empty()) continue;
      const float qtf = 1.0f + static_cast<float>(rng() % 2);
      a.push_back(cursor(p, s, n, qtf));
      b.push_back(cursor(p, s, n, qtf));
    }
    const DocLengthFn dl = [&](uint64_t node, uint32_t& out) {
      out = lengths[node];
      return true;
    };
    // 1000 exceeds the largest n of 300, so that limit cuts nothing off.
    const size_t k = std::vector<size_t>{1, 2, 3, 10, 1000}[rng() % 5];
    auto w = wand_top_k(a, k, s, 20.0f, dl);
    auto e = exhaustive_top_k(b, k, s, 20.0f, dl);
    ASSERT_TRUE(w && e);
    // sorted() compares exact floats, so both selections must add up a node's term scores to the
    // same value; a difference in the last bit could already reorder tied nodes.
    ASSERT_EQ(sorted(*w), sorted(*e)) << "round " << round << " k " << k;
  }
}

TEST(Bm25, LimitZeroAndFailingLengths) {
  Bm25 s;
  std::vector<TermCursor> c{cursor({{1, 1}, {2, 1}}, s)};
  // A limit of 0 is a success with an empty result, not a failure.
  EXPECT_EQ(wand_top_k(c, 0, s, 1.0f, kNoLengths)->size(), 0u);
  const DocLengthFn fail = [](uint64_t, uint32_t&) { return false; };
  std::vector<TermCursor> d{cursor({{1, 1}}, s)};
  // A failed length lookup fails the whole selection instead of skipping the node. With k = 3 and
  // one posting, nothing can be pruned before the lookup.
  EXPECT_FALSE(wand_top_k(d, 3, s, 1.0f, fail));
}

}  // namespace
}  // namespace quilfen::text
