// The scans of the node, relationship and outgoing-adjacency tables, in key
// order: every reader of a whole table walks it through these.
//
// Keys of "nodes" and "edges" are 8-byte big-endian ids and keys of the
// adjacency tables 8-byte big-endian node ids, so key order is id order. A
// key shorter than 8 bytes ends a scan with GraphError::Storage (a decoding
// error): no scan skips a damaged entry. The id scan reads no values; the
// record scans decode each value and end with the decoding error of the
// first one that does not decode.
//
// A visitor returns Result<bool>: false ends the scan early (with success),
// an error ends it with that error.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "graph/error.h"
#include "graph/records.h"
#include "graph/store.h"
#include "lmdb/txn.h"

namespace quilfen::graph {

// In a read-only transaction of its own.
Result<std::vector<uint64_t>> scan_node_ids(const GraphStore& store);
// Inside the caller's transaction (a writer sees its own nodes).
Result<std::vector<uint64_t>> scan_node_ids_in(const GraphStore& store, const lmdb::Txn& txn);

using NodeVisitor = std::function<Result<bool>(uint64_t id, NodeRecord record)>;
using EdgeVisitor = std::function<Result<bool>(uint64_t id, EdgeRecord record)>;
using AdjacencyVisitor = std::function<Result<bool>(uint64_t source, const AdjEntry& entry)>;

// Every node with its record, by id.
Result<void> scan_nodes_in(const GraphStore& store, const lmdb::Txn& txn, const NodeVisitor& visit);
// Every relationship with its record, by id.
Result<void> scan_edges_in(const GraphStore& store, const lmdb::Txn& txn, const EdgeVisitor& visit);
// Every outgoing adjacency entry: by source node id, a node's entries in
// their stored order.
Result<void> scan_out_adjacency_in(const GraphStore& store, const lmdb::Txn& txn,
                                   const AdjacencyVisitor& visit);

}  // namespace quilfen::graph
