/*
 * Counts relationships per group node, or marks the nodes at their other ends, in a single scan of
 * a snapshot's forward rows. The three public functions share that scan and differ only in the
 * extra test on the other node and in what they do with an admitted entry. Results go straight
 * into the caller's arrays, indexed by node position, so successive calls accumulate.
 */
#include "graph/algo/degree.h"

namespace quilfen::algo {

namespace {

// Calls add(group, other) for every forward entry that passes the filters and
// whose other node passes `other_ok`.
template <typename OtherOk, typename Add>
void walk(const csr::CsrSnapshot& s, uint64_t n, std::optional<uint32_t> type, GroupBy direction,
          const std::optional<PositionMask>& group_mask,
          const std::optional<PositionMask>& other_mask, OtherOk other_ok, Add add) {
  // For an entry 2->5, Source gives g=2, o=5 and Target gives g=5, o=2, so grouping by target
  // needs no reverse rows.
  const bool by_source = direction == GroupBy::Source;
  // n must equal the snapshot's node count: a larger one reads past out_offsets, a smaller one
  // still meets targets at or above n, outside the caller's arrays.
  for (uint64_t p = 0; p < n; ++p) {
    const uint32_t src = static_cast<uint32_t>(p);
    for (uint64_t j = s.out_offsets[p]; j < s.out_offsets[p + 1]; ++j) {
      if (type && s.out_types[j] != *type) continue;
      const uint32_t dst = s.out_targets[j];
      const uint32_t g = by_source ? src : dst;
      const uint32_t o = by_source ? dst : src;
      if (!admits(group_mask, g) || !admits(other_mask, o) || !other_ok(o)) continue;
      add(g, o);
    }
  }
}

}  // namespace

void grouped_degree(const csr::CsrSnapshot& snapshot, uint64_t n, std::optional<uint32_t> type,
                    GroupBy direction, const std::optional<PositionMask>& group_mask,
                    const std::optional<PositionMask>& other_mask, std::span<uint8_t> touched,
                    std::span<uint64_t> counts) {
  walk(
      snapshot, n, type, direction, group_mask, other_mask, [](uint32_t) { return true; },
      [&](uint32_t g, uint32_t) {
        touched[g] = 1;
        ++counts[g];
      });
}

void grouped_degree_masked(const csr::CsrSnapshot& snapshot, uint64_t n,
                           std::optional<uint32_t> type, GroupBy direction,
                           const std::optional<PositionMask>& group_mask,
                           const std::optional<PositionMask>& other_mask,
                           std::span<const uint8_t> marked, std::span<uint64_t> counts) {
  // Only the exact value 1 admits a node; any other nonzero byte counts as unmarked.
  walk(
      snapshot, n, type, direction, group_mask, other_mask,
      [&](uint32_t o) { return marked[o] == 1; }, [&](uint32_t g, uint32_t) { ++counts[g]; });
}

void mark_counted_ends(const csr::CsrSnapshot& snapshot, uint64_t n, std::optional<uint32_t> type,
                       GroupBy direction, const std::optional<PositionMask>& group_mask,
                       const std::optional<PositionMask>& other_mask, std::span<uint8_t> marked) {
  walk(
      snapshot, n, type, direction, group_mask, other_mask, [](uint32_t) { return true; },
      [&](uint32_t, uint32_t o) { marked[o] = 1; });
}

}  // namespace quilfen::algo
