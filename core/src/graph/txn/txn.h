// Creating and updating nodes and edges inside a caller's write transaction.
//
// Each operation writes the record, the label/type index entries, adjacency,
// counters and property-index and full-text entries. None commits or aborts:
// on any error the caller aborts the whole transaction, so a failed write
// leaves nothing behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/error.h"
#include "graph/records.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::txn {

using graph::GraphStore;
using graph::Result;

// The property codec, defined beside the records (graph/records.h).
using graph::decode_props;
using graph::encode_props;

// Creates a node with the given labels (repeats ignored) and property object.
Result<uint64_t> create_node(const GraphStore& store, lmdb::WriteTxn& txn,
                             std::span<const std::string> labels, const Value& props);
// Creates an edge src -[type]-> dst; both nodes must exist.
Result<uint64_t> create_edge(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t src,
                             uint64_t dst, std::string_view type, const Value& props);
// Replaces a node's property object as a whole and re-indexes it.
Result<void> update_node(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                         const Value& props);
// A node after one of its properties was set.
struct UpdatedNode {
  Value props;                      // the property object handed to storage
  std::vector<std::string> labels;  // label names in stored order
};
// Sets properties of a node, in order (a null value removes the key; where
// a key repeats, its last change wins), with one read and one write of its
// record, moving only the index entries of values that changed. A clause
// that sets many keys of one node hands them over together, so its cost
// grows with the record rather than with the record times the keys.
// nullopt when there is no such node.
using PropertyChanges = std::vector<ValueMap::Entry>;
Result<std::optional<UpdatedNode>> set_node_properties(const GraphStore& store, lmdb::WriteTxn& txn,
                                                       uint64_t id, PropertyChanges changes);
// The property object `props` (a map, or nothing) with the changes applied
// as set_node_properties applies them.
ValueMap with_changes(const Value& props, PropertyChanges changes);
// Replaces an edge's property object as a whole and re-indexes it.
Result<void> update_edge(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t id,
                         const Value& props);
// Sets properties of an edge as set_node_properties does a node's (the
// stored object becomes with_changes of it), reading its record once;
// update_edge's checks and index moves apply. Gives the stored object;
// nullopt when there is no such edge.
Result<std::optional<Value>> set_edge_properties(const GraphStore& store, lmdb::WriteTxn& txn,
                                                 uint64_t id, PropertyChanges changes);

}  // namespace quilfen::txn
