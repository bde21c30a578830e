// Label-pair answers: does any relationship of a type go from a node with
// label a to a node with label b?
//
// probe_label_pair answers by walking the label index of the smaller label
// and the adjacency of its nodes, within a fixed budget of steps; running
// out of budget answers Undecided, never No.
//
// Graph::label_pair_cache keeps answers for one data version (its
// generation). An answer is stamped with the data version read before the
// probe began (before its read transaction), and label_pair_cache_put stores
// it only while that version is still current: a probe that overlapped a
// commit can never leave a stale "no" behind. After any commit every cached
// answer is invisible, and the next store empties the cache. The cache mutex
// is held for one lookup or one store; the probe runs without it.
#pragma once

#include <cstdint>
#include <optional>

#include "graph/error.h"
#include "graph/graph.h"
#include "graph/stats/stats_edges.h"

namespace quilfen::stats {

// Stored as 0, 1, 2.
enum class PairAnswer : uint8_t { No = 0, Yes = 1, Undecided = 2 };

// Steps a probe may spend on index entries, adjacency entries and label
// lookups together.
inline constexpr uint32_t kProbeBudget = 0x8000;

// The cached answer for `key` at state `version` (the reader's), or nullopt
// (absent).
std::optional<PairAnswer> label_pair_cache_get(const Graph& graph, uint64_t version,
                                               const LabelPairKey& key);
// Stores `answer` when `version` (read before the answer was computed) is
// still the current data version; otherwise drops it.
void label_pair_cache_put(const Graph& graph, const LabelPairKey& key, PairAnswer answer,
                          uint64_t version);

// The bounded probe, in the caller's read transaction. Scans the label with
// fewer nodes (a on a tie, following out_adj; b following in_adj). Corrupt
// storage: "label_idx key has wrong length", "AdjEntry value is not exactly
// 20 bytes". `budget` is lowered only by tests.
Result<PairAnswer> probe_label_pair(const graph::GraphStore& store, const lmdb::Txn& txn,
                                    uint32_t label_a, uint32_t type, uint32_t label_b,
                                    uint32_t budget = kProbeBudget);

}  // namespace quilfen::stats
