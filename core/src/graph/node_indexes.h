// Per-label node indexes: the entry points that node writes call once per
// label, covering every kind of index kept per node label.
//
// index_node runs, in order: the node property-index pass of the label
// (declared indexes with their constraints, then every other scalar
// property; graph/index.h), then the label's full-text indexes
// (graph/fts/fts_store.h): for each indexed property holding a string, the
// document's length, postings and counters. unindex_node removes what
// index_node wrote for the same properties, so a caller that replaces
// properties passes it exactly the ones indexed before.
//
// Callers: node creation (each label, in label order), adding a label,
// replacing properties (reindex_node, per label), removing a label and
// deleting a node (unindex_node). All run inside the caller's write
// transaction; a failure aborts the whole write.
#pragma once

#include <cstdint>
#include <string_view>

#include "graph/error.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::node_indexes {

using graph::GraphStore;
using graph::Result;

Result<void> index_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                        std::string_view label_name, uint64_t node_id, const Value& props);
Result<void> unindex_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          uint64_t node_id, const Value& props);

// A node's properties changed from old_props to new_props: the same as
// unindex_node then index_node, touching only what changed.
Result<void> reindex_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          std::string_view label_name, uint64_t node_id, const Value& old_props,
                          const Value& new_props);

}  // namespace quilfen::node_indexes
