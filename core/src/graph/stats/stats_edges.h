// Materialized edge statistics: relationship counts per type, per (label,
// type) in each direction and per (source label, type, target label).
//
// Built only on request (materialize_edge_statistics, the Python method of
// the same name) from one read transaction over "label_idx" and "out_adj",
// and kept in Graph::edge_stats under its mutex until the next build. A
// node with several labels counts once under each; unlabelled nodes count
// only in the per-type totals.
//
// The record is stamped with the data version read before its scan began.
// Readers judge it against the current data version:
//   - current: the versions are equal;
//   - tolerably stale, for a lookup about type t: twice t's count at build
//     time is at least t's current counter (or the build-time count does
//     not fit in 63 bits), so the ratios are at most off by a factor 2;
//   - otherwise unusable.
// Each lookup holds the mutex for its whole duration, including the counter
// read of that check; the data version is read with acquire ordering.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "graph/error.h"
#include "graph/graph.h"

namespace quilfen::stats {

using graph::Graph;
using graph::Result;

// (source label id, type id, target label id).
using LabelPairKey = std::tuple<uint32_t, uint32_t, uint32_t>;
using LabelPairKeyHash = graph::LabelPairCache::KeyHash;

// The newest committed state (an LMDB transaction id; no read transaction
// is begun): statistics and answers are kept per state, whichever process
// wrote it, and a reader compares them with the state its own transaction
// sees (txn.id()).
inline uint64_t current_version(const Graph& graph) {
  if (!graph.store) return graph.csr->data_version.load(std::memory_order_acquire);
  return graph.store->last_committed();
}

struct EdgeStatistics {
  // The data version read before the scan began.
  uint64_t data_version = 0;
  std::unordered_map<uint32_t, uint64_t> type_counts;
  // Keyed by label_type_key(label id, type id).
  std::unordered_map<uint64_t, uint64_t> outgoing;
  std::unordered_map<uint64_t, uint64_t> incoming;
  std::unordered_map<LabelPairKey, uint64_t, LabelPairKeyHash> pairs;
};

inline uint64_t label_type_key(uint32_t label, uint32_t type) {
  return (uint64_t{label} << 32) | type;
}

// The statistics of the data as of `data_version`, from one scan in one
// read transaction. Corrupt storage: "label_idx key has wrong length",
// "AdjEntry value is not exactly 20 bytes"; a label_idx value that is not
// empty is a decoding error.
Result<EdgeStatistics> build_edge_statistics(const graph::GraphStore& store, const lmdb::Txn& txn,
                                             uint64_t data_version);

// Builds and installs the statistics unless the stored ones are current.
// The scan runs without the mutex; a record another thread installed
// meanwhile with a newer stamp is kept instead of this one.
Result<void> materialize_edge_statistics(const Graph& graph);

// The answer of label_pair_edges.
struct PairEdges {
  enum class Kind : uint8_t { Ratio, NoEdges, Unavailable };
  Kind kind = Kind::Unavailable;
  double ratio = 0;
};

// The relationships of `key` divided by `start_count` (the non-zero node
// count of the label an expansion starts from), judged for `type` (whose
// count is read in `txn` when the statistics are older than the data).
Result<PairEdges> label_pair_edges(const Graph& graph, const lmdb::Txn& txn, uint32_t type,
                                   const LabelPairKey& key, uint64_t start_count);

// The relationships of `type` leaving (or, `incoming`, entering) nodes of
// `label`; nullopt when the statistics are missing or unusable for `type`,
// or the count is absent or 0.
Result<std::optional<uint64_t>> label_type_edges(const Graph& graph, const lmdb::Txn& txn,
                                                 uint32_t label, uint32_t type, bool incoming);

// Whether `key` has relationships, answered only from statistics built at
// state `version` (the reader's) exactly; nullopt without such statistics.
std::optional<bool> current_pair_presence(const Graph& graph, uint64_t version,
                                          const LabelPairKey& key);

}  // namespace quilfen::stats
