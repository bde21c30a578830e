// Per-label node indexing: the entry point that node writes call once per
// label. It runs the node property-index pass (constraints, then entries)
// and then the label's full-text indexes.
//
// Full-text indexes are not built yet, so only the property pass runs.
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
