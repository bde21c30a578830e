// Fusion of a vector ranking and a text ranking into one score per node.
//
// A ranking is a list of (node, rank) pairs; ranks count from 0 and may
// have gaps (vector hits beyond the distance cap use up their positions).
// All arithmetic is in 32-bit floats:
//   reciprocal-rank fusion  1 / ((rrf_k + rank) + 1) for each side;
//   weighted sum            w_v * (Kv - rank_v) / Kv + w_t * (Kt - rank_t) / Kt,
//                           with Kv and Kt the k each side was asked for (at
//                           least 1), not the number of hits it returned.
// A side where a node has no rank adds 0. The fused seeds come best first;
// equal scores by ascending node id, and scores that are not numbers after
// every number, by ascending node id, so the order is total.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace quilfen::retrieve {

struct RrfFusion {
  uint32_t rrf_k = 60;
};

struct WeightedFusion {
  float vector_weight = 0.5f;
  float text_weight = 0.5f;
};

using FusionStrategy = std::variant<RrfFusion, WeightedFusion>;

struct RankedNode {
  uint64_t node = 0;
  uint64_t rank = 0;
};

struct Seed {
  uint64_t node = 0;
  float score = 0;
};

// The seeds of both rankings with their fused scores, best first. A node
// listed twice on one side keeps its first (best) rank there.
std::vector<Seed> fuse(std::span<const RankedNode> vector_ranks, uint64_t vector_k,
                       std::span<const RankedNode> text_ranks, uint64_t text_k,
                       const FusionStrategy& fusion);

// Orders seeds best first (the order fuse() returns).
void sort_best_first(std::vector<Seed>& seeds);

}  // namespace quilfen::retrieve
