// Grouped degree: relationship counts per node over a snapshot the caller
// holds, for the grouped-degree operator (MATCH (g)-[r]->(o) RETURN g,
// count(...), or with the arrow reversed).
//
// For each forward entry s->t: by source the group node is s and the other
// node t; by target the reverse. An entry counts when its type passes the
// type filter (absent: any type), the group node passes group_mask and the
// other node passes other_mask (absent masks admit every position).
//
// grouped_degree adds 1 to counts[group] and sets touched[group] = 1 for
//   every counted entry; it never resets or clears either array.
// grouped_degree_masked additionally requires the other node to be in
//   `marked`, and adds to counts only (no touched array).
// mark_counted_ends sets marked[other] = 1 for the other node of every
//   entry grouped_degree counts (so a second pass can filter those ends).
// Parallel relationships count once each; a self-loop counts once for its
// node in either direction. Every array holds n entries; neither function
// can fail. Both walk only the forward arrays (one pass, O(n + m)).
//
// Label masks (label_mask) are in graph/algo/masks.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "csr/snapshot.h"
#include "graph/algo/masks.h"

namespace quilfen::algo {

enum class GroupBy : uint8_t { Source, Target };

void grouped_degree(const csr::CsrSnapshot& snapshot, uint64_t n, std::optional<uint32_t> type,
                    GroupBy direction, const std::optional<PositionMask>& group_mask,
                    const std::optional<PositionMask>& other_mask, std::span<uint8_t> touched,
                    std::span<uint64_t> counts);

void grouped_degree_masked(const csr::CsrSnapshot& snapshot, uint64_t n,
                           std::optional<uint32_t> type, GroupBy direction,
                           const std::optional<PositionMask>& group_mask,
                           const std::optional<PositionMask>& other_mask,
                           std::span<const uint8_t> marked, std::span<uint64_t> counts);

void mark_counted_ends(const csr::CsrSnapshot& snapshot, uint64_t n, std::optional<uint32_t> type,
                       GroupBy direction, const std::optional<PositionMask>& group_mask,
                       const std::optional<PositionMask>& other_mask, std::span<uint8_t> marked);

}  // namespace quilfen::algo
