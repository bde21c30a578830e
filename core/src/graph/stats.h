// Per-label node counters and per-type edge counters in "meta".
//
// "stats:l:" + label id and "stats:t:" + type id (decimal) hold u64
// big-endian counts; absent reads as 0, and a count never goes below 0.
#pragma once

#include <cstdint>

#include "graph/error.h"
#include "graph/store.h"

namespace quilfen::stats {

using graph::GraphStore;
using graph::Result;

Result<void> adjust_label_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label,
                                int64_t delta);
Result<void> adjust_type_count(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t type,
                               int64_t delta);
Result<uint64_t> label_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t label);
Result<uint64_t> type_count(const GraphStore& store, const lmdb::Txn& txn, uint32_t type);

}  // namespace quilfen::stats
