// The node-id scan: every node id of the store, ascending.
//
// Keys of "nodes" are 8-byte big-endian ids, so key order is id order; the
// values are not read. A key shorter than 8 bytes ends the scan with
// GraphError::Storage.
#pragma once

#include <cstdint>
#include <vector>

#include "graph/error.h"
#include "graph/store.h"
#include "lmdb/txn.h"

namespace quilfen::graph {

// In a read-only transaction of its own.
Result<std::vector<uint64_t>> scan_node_ids(const GraphStore& store);
// Inside the caller's transaction (a writer sees its own nodes).
Result<std::vector<uint64_t>> scan_node_ids_in(const GraphStore& store, const lmdb::Txn& txn);

}  // namespace quilfen::graph
