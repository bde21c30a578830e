/*
 * Merges a vector ranking and a text ranking of nodes into one list of scored seeds, best first.
 * fuse collects each node's ranks in a hash map, adds up the parts the chosen strategy gives for
 * the ranks present, and passes the seeds to sort_best_first. The map has no defined order, so
 * that final sort is what makes the result repeatable.
 */
#include "retrieve/fusion.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_map>

namespace quilfen::retrieve {

namespace {

struct Ranks {
  std::optional<uint64_t> vector, text;
};

// Ranks count from 0: with rrf_k 60 the first hit gives 1/61.
float rrf_part(uint32_t rrf_k, uint64_t rank) {
  // rrf_k + rank + 1 cannot wrap: rrf_k < 2^32 and ranks are positions in a
  // list held in memory.
  return 1.0f / static_cast<float>(uint64_t{rrf_k} + rank + 1);
}

float weighted_part(float weight, uint64_t k, uint64_t rank) {
  // A k of 0 counts as 1 to avoid dividing by zero. With k 10, rank 0 earns the full weight and
  // rank 9 a tenth.
  const uint64_t kk = std::max<uint64_t>(k, 1);
  // A rank is a position among at most k hits, so kk - rank stays positive.
  return weight * (static_cast<float>(kk - std::min(rank, kk)) / static_cast<float>(kk));
}

}  // namespace

void sort_best_first(std::vector<Seed>& seeds) {
  std::sort(seeds.begin(), seeds.end(), [](const Seed& a, const Seed& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    // NaN scores go last; comparing them directly would break the strict ordering std::sort
    // requires.
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return a.score > b.score;
    // Equal scores fall back to the lower node id.
    return a.node < b.node;
  });
}

std::vector<Seed> fuse(std::span<const RankedNode> vector_ranks, uint64_t vector_k,
                       std::span<const RankedNode> text_ranks, uint64_t text_k,
                       const FusionStrategy& fusion) {
  std::unordered_map<uint64_t, Ranks> ranks;
  ranks.reserve(vector_ranks.size() + text_ranks.size());
  for (const RankedNode& r : vector_ranks) {
    Ranks& slot = ranks[r.node];
    // If a node is repeated within a list, its first entry counts.
    if (!slot.vector) slot.vector = r.rank;
  }
  for (const RankedNode& r : text_ranks) {
    Ranks& slot = ranks[r.node];
    if (!slot.text) slot.text = r.rank;
  }

  std::vector<Seed> seeds;
  seeds.reserve(ranks.size());
  for (const auto& [node, r] : ranks) {
    float score = 0;
    if (const auto* rrf = std::get_if<RrfFusion>(&fusion)) {
      if (r.vector) score += rrf_part(rrf->rrf_k, *r.vector);
      if (r.text) score += rrf_part(rrf->rrf_k, *r.text);
    } else {
      const auto& w = std::get<WeightedFusion>(fusion);
      if (r.vector) score += weighted_part(w.vector_weight, vector_k, *r.vector);
      if (r.text) score += weighted_part(w.text_weight, text_k, *r.text);
    }
    seeds.push_back({node, score});
  }
  sort_best_first(seeds);
  return seeds;
}

}  // namespace quilfen::retrieve
