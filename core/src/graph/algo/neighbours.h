// Per-node adjacency services.
//
// batch_neighbour_counts(ctx, txn, batch, options): for each batch entry, in
// batch order (repeats allowed), or with `rows` for each row, row k counting
// the entry rows[k] (a batch of distinct ids then serves many rows, each id
// looked up once; an index past the batch counts nothing), the pair
//   (relationships in the chosen direction passing the filters,
//    those of them whose other node has a non-null `property`).
// Without a property both numbers are equal. Filters: `type` (a name no
// relationship type has makes every pair (0, 0)); the target filter, the
// intersection of one mask per name in `target_labels` and, when given, of
// `allowed_targets` (given but empty admits nothing). `incoming` walks the
// reverse rows; `both` walks the forward rows and then the reverse rows
// without their self-loops, so a self-loop counts once, as an undirected
// pattern matches it. Exclusions: with `excluded_width` w > 0, each of the
// first excluded.size() / w rows (the batch entries, without `rows`) does not
// count the relationships whose ids are in its w entries of `excluded` (row
// i: excluded[i*w .. i*w+w), kExcludesNone standing for no relationship);
// a match that reused a relationship bound earlier is thus left out. With
// `excluded_others` (one entry per entry of `excluded`: the relationship's
// node other than the row's entry, itself for a self-loop), a row of one
// type finds its excluded relationships by search instead of reading its
// whole row. Likewise
// with `excluded_targets_width` w > 0, each of the first
// excluded_targets.size() / w rows does not count the relationships whose
// other node is one of its w node ids: a match whose end must differ from
// a node bound earlier (c <> a) is left out. Ids
// that are not nodes get (0, 0). The snapshot is brought up to date first
// (csr::refresh_if_stale); errors of the refresh, the read transaction, the
// type and label lookups and the property-presence service are returned
// unchanged.
//
// adjacent_entries(store, txn, node): every stored adjacency entry of the
// node inside the caller's transaction (so a writer sees its own writes):
// the outgoing entries in stored order, then the incoming ones. A self-loop
// appears once in each part.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "graph/error.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "graph/store.h"
#include "lmdb/txn.h"

namespace quilfen::algo {

// An entry of NeighbourCountOptions::excluded that excludes nothing.
inline constexpr uint64_t kExcludesNone = UINT64_MAX;

struct NeighbourCountOptions {
  std::vector<std::string> target_labels;
  std::optional<std::string> type;
  std::optional<std::vector<uint64_t>> allowed_targets;
  std::optional<std::string> property;
  bool incoming = false;
  bool both = false;
  std::vector<uint64_t> excluded;
  std::vector<uint64_t> excluded_others;
  size_t excluded_width = 0;
  std::vector<uint64_t> excluded_targets;
  size_t excluded_targets_width = 0;
  std::optional<std::vector<uint32_t>> rows;
};

// For the statement `ctx`. `txn`: the transaction it reads in; the
// snapshot, the type and the labels are read as it sees them when it is a
// read transaction, else (null, or a writer's) in a read transaction begun
// for the call. The snapshot and property-column builds the call waits for
// use the statement's thread budget and hear its interrupt.
graph::Result<std::vector<std::pair<uint64_t, uint64_t>>> batch_neighbour_counts(
    const graph::StatementContext& ctx, const lmdb::Txn* txn, std::span<const uint64_t> batch,
    const NeighbourCountOptions& options);

struct AdjacentEntry {
  uint64_t neighbour = 0;
  uint64_t edge_id = 0;
  uint32_t type = 0;
  bool outgoing = false;
  bool operator==(const AdjacentEntry&) const = default;
};

graph::Result<std::vector<AdjacentEntry>> adjacent_entries(const graph::GraphStore& store,
                                                           const lmdb::Txn& txn, uint64_t node);

}  // namespace quilfen::algo
