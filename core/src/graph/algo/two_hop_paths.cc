/*
 * Counts one-hop and two-hop paths over a snapshot's adjacency arrays without listing them. For
 * two hops, each middle position multiplies its admitted incoming entries by its admitted outgoing
 * ones, then takes off the pairs that may not match. Middle positions are independent, so
 * count_paths_parallel splits them into chunks, has count_paths_range count each one and adds up
 * the results. Two-hop sums stop at the largest uint64_t instead of wrapping.
 */
#include "graph/algo/two_hop_paths.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

namespace quilfen::algo {

namespace detail {
// Called with the worker's index before it counts, when set. It is a plain global that the workers
// read unsynchronised, so it must not change while they run; an exception it throws marks that
// worker as faulted.
void (*path_worker_hook)(uint64_t worker) = nullptr;
}  // namespace detail

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
// Dividing tests for overflow without causing it; the a != 0 test keeps the division from dividing
// by zero.
uint64_t saturating_mul(uint64_t a, uint64_t b) { return (a != 0 && b > kMax / a) ? kMax : a * b; }

// The j x k pairs through middle position p whose end differs from their
// start: those leading back, a self-loop with itself among them, are found
// by search over the admitted ends (`targets`: scratch). Kept out of line
// so that the plain count's loop stays as it is.
[[gnu::noinline]] uint64_t pairs_apart(std::optional<uint32_t> t1, std::optional<uint32_t> t2,
                                       const csr::CsrSnapshot& s, const csr::ReverseRows& in,
                                       const PathMasks& masks, uint64_t p, uint64_t j, uint64_t k,
                                       std::vector<uint32_t>& targets) {
  const auto& [start_mask, middle_mask, end_mask] = masks;
  targets.clear();
  for (uint64_t e = s.out_offsets[p]; e < s.out_offsets[p + 1]; ++e) {
    if (type_passes(t2, s.out_types[e]) && admits(end_mask, s.out_targets[e])) {
      targets.push_back(s.out_targets[e]);
    }
  }
  std::sort(targets.begin(), targets.end());
  uint64_t back = 0;
  for (uint64_t e = in.offsets[p]; e < in.offsets[p + 1]; ++e) {
    const uint32_t from = in.sources[e];
    if (!type_passes(t1, in.types[e]) || !admits(start_mask, from)) continue;
    // The width of the range is the number of outgoing entries back to this start, so parallel
    // relationships count fully. With starts {a, a, b} and ends {a, c}, each a finds one entry:
    // back is 2, and 6 - 2 = 4 pairs remain.
    const auto [lo, hi] = std::equal_range(targets.begin(), targets.end(), from);
    back += static_cast<uint64_t>(hi - lo);
  }
  const uint64_t pairs = saturating_mul(j, k);
  return pairs > back ? pairs - back : 0;
}

}  // namespace

namespace {

// The count over middle positions [start, end), the plain one and the one
// of ends apart each a loop of its own.
template <bool kEndsApart>
uint64_t count_range(std::optional<uint32_t> t1, std::optional<uint32_t> t2,
                     const csr::CsrSnapshot& s, const PathMasks& masks, uint64_t start,
                     uint64_t end) {
  const auto& [start_mask, middle_mask, end_mask] = masks;
  end = std::min<uint64_t>(end, s.node_count());
  const csr::ReverseRows& in = s.in();
  uint64_t total = 0;
  std::vector<uint32_t> targets;  // a middle node's admitted ends, ascending
  for (uint64_t p = start; p < end; ++p) {
    const uint32_t pos = static_cast<uint32_t>(p);
    if (!admits(middle_mask, pos)) continue;
    uint64_t j = 0;
    for (uint64_t e = in.offsets[p]; e < in.offsets[p + 1]; ++e)
      j += type_passes(t1, in.types[e]) && admits(start_mask, in.sources[e]);
    // No admitted first hop means no pairs, so the outgoing row need not be read.
    if (j == 0) continue;
    uint64_t k = 0;
    for (uint64_t e = s.out_offsets[p]; e < s.out_offsets[p + 1]; ++e)
      k += type_passes(t2, s.out_types[e]) && admits(end_mask, s.out_targets[e]);
    // Skips the self-loop correction below: a loop paired with itself starts and ends at p, so
    // pairs_apart has already removed it.
    if constexpr (kEndsApart) {
      if (k > 0) total = saturating_add(total, pairs_apart(t1, t2, s, in, masks, p, j, k, targets));
      continue;
    }
    total = saturating_add(total, saturating_mul(j, k));
    // A self-loop admitted on both hops pairs with itself once.
    if (!admits(start_mask, pos) || !admits(end_mask, pos)) continue;
    // Such a loop is in both j and k, so the product pairs it with itself, reusing one
    // relationship. With one loop and one other entry each way, 2 * 2 = 4 pairs less 1 leaves 3;
    // two different loops still pair with each other.
    uint64_t loops = 0;
    for (uint64_t e = s.out_offsets[p]; e < s.out_offsets[p + 1]; ++e)
      loops += s.out_targets[e] == pos && type_passes(t1, s.out_types[e]) &&
               type_passes(t2, s.out_types[e]);
    total = total > loops ? total - loops : 0;
  }
  return total;
}

}  // namespace

uint64_t count_paths_range(std::optional<uint32_t> t1, std::optional<uint32_t> t2,
                           const csr::CsrSnapshot& s, const PathMasks& masks, uint64_t start,
                           uint64_t end, bool ends_apart) {
  if (ends_apart) return count_range<true>(t1, t2, s, masks, start, end);
  return count_range<false>(t1, t2, s, masks, start, end);
}

graph::Result<uint64_t> count_paths_parallel(uint64_t workers, uint64_t chunk, uint64_t n,
                                             std::optional<uint32_t> t1, std::optional<uint32_t> t2,
                                             const csr::CsrSnapshot& snapshot,
                                             const PathMasks& masks, bool ends_apart) {
  struct Slot {
    uint64_t count = 0;
    bool faulted = false;
  };
  // Each worker writes only its own slot, and the slots are read after the join, so no lock is
  // needed.
  std::vector<Slot> slots(workers);
  auto run = [&](uint64_t i) {
    try {
      if (detail::path_worker_hook) detail::path_worker_hook(i);
      // With n = 10 and chunk = 4, workers 0 to 2 take [0, 4), [4, 8) and [8, 10), and a further
      // one gets an empty range. workers * chunk must reach n, or the positions beyond it go
      // uncounted.
      uint64_t lo = std::min(saturating_mul(i, chunk), n);
      uint64_t hi = std::min(saturating_add(saturating_mul(i, chunk), chunk), n);
      slots[i].count = count_paths_range(t1, t2, snapshot, masks, lo, hi, ends_apart);
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is kept as a flag
      // for the caller's thread to report.
      slots[i].faulted = true;
    }
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (uint64_t i = 0; i < workers; ++i) {
      try {
        threads.emplace_back(run, i);
      } catch (const std::system_error&) {
        // When no thread can be started, the chunk is counted on the calling thread, so its range
        // is not lost.
        run(i);
      }
    }
  }  // joins every worker
  uint64_t total = 0;
  bool faulted = false;
  for (const Slot& slot : slots) {
    total = saturating_add(total, slot.count);
    faulted = faulted || slot.faulted;
  }
  // One faulted chunk makes the sum incomplete, so the whole total is dropped for an error.
  if (faulted) return std::unexpected(graph::GraphError::corrupt("path-count worker panicked"));
  return total;
}

uint64_t count_one_hop_paths(const csr::CsrSnapshot& snapshot, std::optional<uint32_t> type,
                             const std::optional<PositionMask>& from,
                             const std::optional<PositionMask>& to, bool ends_apart) {
  uint64_t n = 0;
  for (uint32_t p = 0; p < snapshot.node_count(); ++p) {
    if (!admits(from, p)) continue;
    for (uint64_t e = snapshot.out_offsets[p]; e < snapshot.out_offsets[p + 1]; ++e) {
      if (type && snapshot.out_types[e] != *type) continue;
      // Over one hop, only a self-loop has equal ends.
      if (ends_apart && snapshot.out_targets[e] == p) continue;
      if (admits(to, snapshot.out_targets[e])) ++n;
    }
  }
  return n;
}

}  // namespace quilfen::algo
