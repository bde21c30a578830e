// Ranking of full-text hits: the scoring interface, BM25, and the top-k
// selection over the postings of one index (WAND, with an exhaustive
// equivalent).
//
// All arithmetic is in 32-bit floats. The top-k rules, shared by both
// selections so that they return the same set: nodes are visited in
// ascending id order; a node is admitted only when its score is strictly
// greater than the threshold (0 until k nodes are held, then the lowest held
// score); an eviction removes, among the lowest scores, the smaller node id.
// For k = 2 and scores {1: 5, 2: 5, 3: 6} the result is {3, 2}.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quilfen::text {

class TextScorer {
 public:
  virtual ~TextScorer() = default;
  // The weight of a term found in df of n documents.
  virtual float idf(uint64_t n, uint64_t df) const = 0;
  // One query term's contribution to one document.
  virtual float term_score(uint32_t tf, uint32_t dl, float avgdl, float idf, float qtf) const = 0;
  // A value no term score of the term exceeds (query-term count 1).
  virtual float upper_bound(float idf, uint32_t max_tf) const = 0;
};

inline constexpr float kDefaultK1 = 1.2f;
inline constexpr float kDefaultB = 0.75f;

// ln(1 + (n - df + 0.5) / (df + 0.5)).
float bm25_idf(uint64_t n, uint64_t df);
// idf * qtf * (tf * (k1 + 1)) / (tf + k1 * ((1 - b) + b * dl / avgdl)); the
// length ratio is 1 when avgdl is not above 0 (or not a number).
float bm25_term_score(uint32_t tf, uint32_t dl, float avgdl, float idf, float qtf,
                      float k1 = kDefaultK1, float b = kDefaultB);
// (k1 + 1) * idf.
float bm25_max_score(float idf, uint32_t max_tf, float k1 = kDefaultK1);

class Bm25 final : public TextScorer {
 public:
  Bm25(float k1 = kDefaultK1, float b = kDefaultB) : k1_(k1), b_(b) {}
  float idf(uint64_t n, uint64_t df) const override { return bm25_idf(n, df); }
  float term_score(uint32_t tf, uint32_t dl, float avgdl, float idf, float qtf) const override {
    return bm25_term_score(tf, dl, avgdl, idf, qtf, k1_, b_);
  }
  float upper_bound(float idf, uint32_t max_tf) const override {
    return bm25_max_score(idf, max_tf, k1_);
  }

 private:
  float k1_, b_;
};

struct Posting {
  uint64_t node;
  uint32_t tf;
};

// One query term while an index is searched: its postings in ascending node
// order and its weights.
struct TermCursor {
  std::vector<Posting> postings;
  size_t pos = 0;
  float idf = 0;
  float bound = 0;  // upper bound times qtf
  float qtf = 1;
};

struct ScoredNode {
  float score;
  uint64_t node;
  bool operator==(const ScoredNode&) const = default;
};

// The document length of a node: false ends the selection (the caller keeps
// the reason); a node without a length is passed back as 0.
using DocLengthFn = std::function<bool(uint64_t node, uint32_t& dl)>;

// The best k nodes by the rules above, in no particular order; nullopt when
// doc_length failed. wand_top_k skips nodes whose summed bounds cannot beat
// the threshold; exhaustive_top_k scores every node. Both leave the cursors
// consumed.
std::optional<std::vector<ScoredNode>> wand_top_k(std::vector<TermCursor>& cursors, size_t k,
                                                  const TextScorer& scorer, float avgdl,
                                                  const DocLengthFn& doc_length);
std::optional<std::vector<ScoredNode>> exhaustive_top_k(std::vector<TermCursor>& cursors, size_t k,
                                                        const TextScorer& scorer, float avgdl,
                                                        const DocLengthFn& doc_length);

}  // namespace quilfen::text
