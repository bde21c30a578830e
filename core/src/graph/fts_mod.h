// Per-label node indexing: the entry points that node writes call once per
// label, covering both kinds of per-label node index.
//
// index_node_text runs, in order: the node property-index pass of the
// label (declared indexes with their constraints, then every other scalar
// property; graph/index.h), then the label's full-text indexes
// (graph/fts_store.h): for each indexed property holding a string, the
// document's length, postings and counters. unindex_node_text removes
// what index_node_text wrote for the same properties, so a caller that
// replaces properties passes it exactly the ones indexed before.
//
// Callers: node creation (each label, in label order), adding a label,
// replacing properties (reindex_node_text, per label), removing a label and
// deleting a node (unindex_node_text). All run inside the caller's write
// transaction; a failure aborts the whole write.
#pragma once

#include <cstdint>
#include <string_view>

#include "graph/error.h"
#include "graph/store.h"
#include "json/value.h"

namespace quilfen::fts_mod {

using graph::GraphStore;
using graph::Result;

Result<void> index_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                             std::string_view label_name, uint64_t node_id, const Value& props);
Result<void> unindex_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                               uint64_t node_id, const Value& props);

// A node's properties changed from old_props to new_props: the same as
// unindex_node_text then index_node_text, touching only what changed.
Result<void> reindex_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                               std::string_view label_name, uint64_t node_id,
                               const Value& old_props, const Value& new_props);

}  // namespace quilfen::fts_mod
