// Two-hop path counting over a snapshot the caller holds.
//
// Counts the paths (s)-[r1]->(m)-[r2]->(t) as MATCH ... RETURN count(*)
// would: r1 and r2 are different relationships, nodes may repeat. t1 / t2
// restrict the type of r1 / r2 (absent: any type); masks = {start, middle,
// end} restrict s, m, t (absent: any node; present masks hold n bytes).
// No path is enumerated: per middle node, (admitted in-entries) x
// (admitted out-entries) minus its self-loops admitted on both hops.
// With `ends_apart`, only the paths whose end differs from their start
// (WHERE s <> t): per middle node, the pairs whose out-entry leads back to
// the in-entry's source are found by search over the node's admitted
// targets and left out (a self-loop paired with itself among them).
//
// count_paths_range: the paths whose middle position lies in [start, end);
//   cannot fail.
// count_paths_parallel: all n middle positions split over w worker threads
//   (worker i takes [min(i*c, n), min(i*c + c, n)), the product saturating);
//   the sum saturates at 2^64-1. A worker that faults is reported as
//   GraphError::Corrupt "path-count worker panicked" once every worker has
//   finished; nothing escapes a worker thread. A worker thread that cannot
//   be started has its range counted on the calling thread.
//
// The caller's choice (the path-count operator): when nodes + forward
// entries >= kParallelPathThreshold and w = min(thread count, 4) > 1, the
// parallel form with c = ceil(n / w); otherwise one range [0, n).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "csr/snapshot.h"
#include "graph/algo/masks.h"
#include "graph/error.h"

namespace quilfen::algo {

inline constexpr uint64_t kParallelPathThreshold = uint64_t{1} << 18;
inline constexpr uint64_t kMaxPathWorkers = 4;

using PathMasks = std::array<std::optional<PositionMask>, 3>;  // start, middle, end

// The one-hop paths (s)-[r]->(t): forward entries of the type (absent: any)
// whose source passes `from` and whose target passes `to`; with
// `ends_apart`, not the self-loops.
uint64_t count_one_hop_paths(const csr::CsrSnapshot& snapshot, std::optional<uint32_t> type,
                             const std::optional<PositionMask>& from,
                             const std::optional<PositionMask>& to, bool ends_apart = false);

uint64_t count_paths_range(std::optional<uint32_t> t1, std::optional<uint32_t> t2,
                           const csr::CsrSnapshot& snapshot, const PathMasks& masks, uint64_t start,
                           uint64_t end, bool ends_apart = false);

graph::Result<uint64_t> count_paths_parallel(uint64_t workers, uint64_t chunk, uint64_t n,
                                             std::optional<uint32_t> t1, std::optional<uint32_t> t2,
                                             const csr::CsrSnapshot& snapshot,
                                             const PathMasks& masks, bool ends_apart = false);

namespace detail {
// Test hook: when set, every worker calls it with its index before counting
// (a throwing hook simulates a faulting worker).
extern void (*path_worker_hook)(uint64_t worker);
}  // namespace detail

}  // namespace quilfen::algo
