/*
 * Hands each label's node write to the matching property-index pass in graph/index.h, inside the
 * transaction the caller passes in. Nothing is kept here between calls, and an error from the pass
 * is returned at once.
 */
#include "graph/fts_mod.h"

#include "base/try.h"
#include "graph/index.h"

namespace quilfen::fts_mod {

Result<void> index_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                             std::string_view label_name, uint64_t node_id, const Value& props) {
  QF_TRY(index::index_node_properties(store, txn, label_id, label_name, node_id, props));
  // No label carries full-text indexes yet: nothing further to write.
  return {};
}

Result<void> unindex_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                               uint64_t node_id, const Value& props) {
  QF_TRY(index::unindex_node_properties(store, txn, label_id, node_id, props));
  return {};
}

Result<void> reindex_node_text(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                               std::string_view label_name, uint64_t node_id,
                               const Value& old_props, const Value& new_props) {
  // The two property sets have the same type, so swapping them would still compile: old_props must
  // be the set indexed before, new_props the one replacing it.
  QF_TRY(index::reindex_node_properties(store, txn, label_id, label_name, node_id, old_props,
                                        new_props));
  return {};
}

}  // namespace quilfen::fts_mod
