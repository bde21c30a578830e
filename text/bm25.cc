/*
 * Computes BM25 weights and selects the k best nodes for a set of query terms. Both selections sum
 * a node's term scores and offer the total to a TopK, whose rising threshold decides admission.
 * One sorts all postings by node; the other uses the cursors' bounds to pass over nodes, and hands
 * large term sets to the first. Nodes must be offered in ascending order, since the result of ties
 * depends on it.
 */
#include "text/bm25.h"

#include <algorithm>
#include <cmath>
#include <queue>

namespace quilfen::text {

// The logarithm's argument equals (n + 1) / (df + 0.5), so it stays positive. For n = 10 and df =
// 2 it is 4.4, giving about 1.48. Converting before subtracting avoids unsigned wraparound.
float bm25_idf(uint64_t n, uint64_t df) {
  const auto nf = static_cast<float>(n);
  const auto dff = static_cast<float>(df);
  return std::log(1.0f + (nf - dff + 0.5f) / (dff + 0.5f));
}

// Repeats add less and less: at average length with k1 = 1.2, tf 1 gives 1 * idf and tf 2 gives
// 1.375 * idf.
float bm25_term_score(uint32_t tf, uint32_t dl, float avgdl, float idf, float qtf, float k1,
                      float b) {
  const auto tff = static_cast<float>(tf);
  const float r = avgdl > 0.0f ? static_cast<float>(dl) / avgdl : 1.0f;
  return idf * qtf * (tff * (k1 + 1.0f)) / (tff + k1 * ((1.0f - b) + b * r));
}

float bm25_max_score(float idf, uint32_t /*max_tf*/, float k1) { return (k1 + 1.0f) * idf; }

namespace {

// The held nodes; top() is the lowest score, the smaller node id among
// equal scores.
struct LowerFirst {
  bool operator()(const ScoredNode& x, const ScoredNode& y) const {
    if (x.score != y.score) return x.score > y.score;
    return x.node > y.node;
  }
};

// Needs k of at least 1, because offer() reads the heap's top once k nodes are held; both
// selections return early for 0.
class TopK {
 public:
  explicit TopK(size_t k) : k_(k) {}
  float threshold() const { return threshold_; }
  void offer(float score, uint64_t node) {
    // The negated test also refuses a NaN score.
    if (!(score > threshold_)) return;
    heap_.push({score, node});
    // With k = 2 and nodes 1 and 2 held at 5, node 3 at 6 briefly makes three; node 1 is dropped
    // and the threshold stays 5.
    if (heap_.size() > k_) heap_.pop();
    if (heap_.size() == k_) threshold_ = heap_.top().score;
  }
  std::vector<ScoredNode> take() {
    std::vector<ScoredNode> out;
    out.reserve(heap_.size());
    while (!heap_.empty()) {
      out.push_back(heap_.top());
      heap_.pop();
    }
    return out;
  }

 private:
  size_t k_;
  float threshold_ = 0.0f;
  std::priority_queue<ScoredNode, std::vector<ScoredNode>, LowerFirst> heap_;
};

bool exhausted(const TermCursor& c) { return c.pos >= c.postings.size(); }
uint64_t current(const TermCursor& c) { return c.postings[c.pos].node; }

// Beyond this many terms, re-sorting the cursors at every step would cost
// more than scoring every candidate once.
constexpr size_t kMaxWandTerms = 32;

}  // namespace

std::optional<std::vector<ScoredNode>> exhaustive_top_k(std::vector<TermCursor>& cursors, size_t k,
                                                        const TextScorer& scorer, float avgdl,
                                                        const DocLengthFn& doc_length) {
  if (k == 0) return std::vector<ScoredNode>{};
  struct Entry {
    uint64_t node;
    uint32_t cursor;
    uint32_t tf;
  };
  std::vector<Entry> all;
  for (uint32_t i = 0; i < cursors.size(); ++i) {
    for (const Posting& p : cursors[i].postings) all.push_back({p.node, i, p.tf});
    // Scoring below reads only idf and qtf from the cursors, so they can be marked consumed here.
    cursors[i].pos = cursors[i].postings.size();
  }
  // Within a node, terms are summed in the order of their cursors.
  std::stable_sort(all.begin(), all.end(),
                   [](const Entry& a, const Entry& b) { return a.node < b.node; });
  TopK top(k);
  for (size_t i = 0; i < all.size();) {
    const uint64_t node = all[i].node;
    uint32_t dl = 0;
    if (!doc_length(node, dl)) return std::nullopt;
    float score = 0.0f;
    for (; i < all.size() && all[i].node == node; ++i) {
      const TermCursor& c = cursors[all[i].cursor];
      score += scorer.term_score(all[i].tf, dl, avgdl, c.idf, c.qtf);
    }
    top.offer(score, node);
  }
  return top.take();
}

std::optional<std::vector<ScoredNode>> wand_top_k(std::vector<TermCursor>& cursors, size_t k,
                                                  const TextScorer& scorer, float avgdl,
                                                  const DocLengthFn& doc_length) {
  if (k == 0) return std::vector<ScoredNode>{};
  if (cursors.size() > kMaxWandTerms)
    return exhaustive_top_k(cursors, k, scorer, avgdl, doc_length);
  TopK top(k);
  std::vector<TermCursor*> order;
  for (TermCursor& c : cursors) order.push_back(&c);
  while (true) {
    // current() reads the posting at pos, so finished cursors must go before the sort.
    std::erase_if(order, [](const TermCursor* c) { return exhausted(*c); });
    if (order.empty()) break;
    // Ties keep the cursors' own order, so a node's terms are summed in the
    // same order by both selections.
    std::sort(order.begin(), order.end(), [](const TermCursor* a, const TermCursor* b) {
      return current(*a) != current(*b) ? current(*a) < current(*b) : a < b;
    });
    // The pivot: the first cursor at which the summed bounds beat the
    // threshold; no node before its node can be admitted.
    const float theta = top.threshold();
    // With bounds 2, 1.5 and 3 at nodes 4, 7 and 9 and a threshold of 3, the sums run 2, 3.5, so
    // the pivot is node 7; node 4 could reach at most 2.
    float sum = 0.0f;
    size_t pivot = order.size();
    for (size_t i = 0; i < order.size(); ++i) {
      sum += order[i]->bound;
      if (sum > theta) {
        pivot = i;
        break;
      }
    }
    // Even all bounds together cannot beat the threshold, which never falls, so no later node can
    // enter.
    if (pivot == order.size()) break;
    const uint64_t pivot_node = current(*order[pivot]);
    // The order is sorted, so a first cursor on the pivot node means every cursor up to the pivot
    // is there. Cursors after it may be too, hence the loops run until the node changes.
    if (current(*order[0]) == pivot_node) {
      uint32_t dl = 0;
      if (!doc_length(pivot_node, dl)) return std::nullopt;
      float score = 0.0f;
      for (TermCursor* c : order) {
        if (current(*c) != pivot_node) break;
        const Posting& p = c->postings[c->pos];
        score += scorer.term_score(p.tf, dl, avgdl, c->idf, c->qtf);
      }
      top.offer(score, pivot_node);
      for (TermCursor* c : order) {
        if (current(*c) != pivot_node) break;
        ++c->pos;
      }
    } else {
      // Skip the cursors before the pivot to its node.
      for (size_t i = 0; i < pivot; ++i) {
        TermCursor& c = *order[i];
        // Searching from pos keeps cursors from moving back. The first one is short of the pivot
        // node here, so each round makes progress.
        auto it = std::lower_bound(c.postings.begin() + static_cast<std::ptrdiff_t>(c.pos),
                                   c.postings.end(), pivot_node,
                                   [](const Posting& p, uint64_t node) { return p.node < node; });
        c.pos = static_cast<size_t>(it - c.postings.begin());
      }
    }
  }
  return top.take();
}

}  // namespace quilfen::text
