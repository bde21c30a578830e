// Schema statistics: the stored label and type counters, and readers of
// them by name.
//
// Counters live in "meta": "stats:l:" + label id and "stats:t:" + type id
// (decimal) hold u64 big-endian counts; absent reads as 0, a value of
// another length is corrupt storage "counter must be 8 bytes", and a count
// never goes below 0. The storage engine adjusts them inside the write
// transaction of every change, so they commit with the data.
//
// "stats:labelled" counts the nodes that carry at least one label, alike.
// A database written before that count was kept holds fewer than its
// labelled nodes there (never more: a count held at 0 only errs low), so
// the nodes without a label it implies are never too few.
//
// The materialized edge statistics are in graph/stats/stats_edges.h, the
// label-pair cache and its bounded probe in graph/stats/stats_pairs.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "graph/error.h"
#include "graph/store.h"

namespace quilfen::stats {

using graph::GraphStore;
using graph::Result;

Result<void> adjust_label_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                int64_t delta);
Result<void> adjust_type_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t type,
                               int64_t delta);
Result<void> adjust_labelled_count(const GraphStore& store, lmdb::WriteTxn& txn, int64_t delta);
Result<uint64_t> label_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t label);
// At least the number of nodes without a label as txn sees it (exactly
// that number in a database that kept "stats:labelled" from its start).
Result<uint64_t> unlabelled_at_least(const GraphStore& store, const lmdb::Txn& txn);
Result<uint64_t> type_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t type);

// The node count of a label as txn sees it; 0 when no label of that name
// exists ("label id must be 4 bytes" for a bad catalog value).
Result<uint64_t> label_count_by_name(const GraphStore& store, const lmdb::Txn& txn,
                                     std::string_view label);
// (label id, type id) as txn sees them, or nullopt when either name does
// not exist (the type is looked up only when the label exists).
Result<std::optional<std::pair<uint32_t, uint32_t>>> resolve_label_and_type(const GraphStore& store,
                                                                            const lmdb::Txn& txn,
                                                                            std::string_view label,
                                                                            std::string_view type);

}  // namespace quilfen::stats
