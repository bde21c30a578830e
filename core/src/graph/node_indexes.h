// Per-label node indexes: the one list of the index kinds kept per node
// label, and the entry points node writes call once per label.
//
// Each kind of node index (property indexes, graph/index/index.h; full-text
// indexes, graph/fts/fts_store.h; stored embeddings,
// graph/vector/embeddings.h) describes itself with a NodeIndexKind next to
// its own code, and node_indexes.cc lists them, in the order their
// maintenance runs: property indexes (declared indexes with their
// constraints, then every other scalar property), then full-text indexes
// (for each indexed property holding a string, the document's length,
// postings and counters), then embeddings. Node writes include only this
// header.
//
// unindex_node removes what index_node wrote for the same properties, so a
// caller that replaces properties passes it exactly the ones indexed
// before. Callers: node creation (each label, in label order), adding a
// label, replacing properties (reindex_node, per label), removing a label
// and deleting a node (unindex_node per label, then drop_node). All run
// inside the caller's write transaction; a failure aborts the whole write.
#pragma once

#include <cstdint>
#include <string_view>

#include "graph/error.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::node_indexes {

using graph::GraphStore;
using graph::Result;

// What one kind of node index does on node writes. A kind leaves null what
// it has nothing to do for (embeddings are keyed by node, not by label).
struct NodeIndexKind {
  // Index the node's properties under one of its labels.
  Result<void> (*index)(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                        std::string_view label_name, uint64_t node_id, const Value& props);
  // Remove what index wrote for the same properties.
  Result<void> (*unindex)(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          uint64_t node_id, const Value& props);
  // unindex of old_props then index of new_props, touching only what changed.
  Result<void> (*reindex)(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          std::string_view label_name, uint64_t node_id, const Value& old_props,
                          const Value& new_props);
  // Whether the label declares an index of this kind; a label no kind
  // declares anything for has only the plain property entries, which bulk
  // writers maintain themselves.
  Result<bool> (*declares)(const GraphStore& store, const lmdb::Txn& txn, uint32_t label_id);
  // The node is being deleted: drop what the kind keeps for it by node id.
  Result<void> (*drop_node)(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t node_id);
};

Result<void> index_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                        std::string_view label_name, uint64_t node_id, const Value& props);
Result<void> unindex_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          uint64_t node_id, const Value& props);
Result<void> reindex_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          std::string_view label_name, uint64_t node_id, const Value& old_props,
                          const Value& new_props);
// Whether any kind declares an index for the label.
Result<bool> label_declares_any(const GraphStore& store, const lmdb::Txn& txn, uint32_t label_id);
// Every kind's drop_node, after the node's labels are unindexed.
Result<void> drop_node(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t node_id);

}  // namespace quilfen::node_indexes
