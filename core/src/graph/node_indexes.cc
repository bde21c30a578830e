/*
 * Passes each node write on to the index kinds in one fixed table, one after another. A kind whose
 * function pointer is null for an operation is skipped, and the first error ends the loop, so
 * later kinds do not run and earlier ones keep what they wrote until the caller aborts. The loops
 * keep no state between calls.
 */
#include "graph/node_indexes.h"

#include <array>

#include "base/try.h"
#include "graph/fts/fts_store.h"
#include "graph/index/index.h"
#include "graph/vector/embeddings.h"

namespace quilfen::node_indexes {

namespace {

// Every kind of node index, in the order node writes maintain them: the
// stored property-index and full-text bytes, and which constraint a write
// that breaks several reports, follow this order.
const std::array<const NodeIndexKind*, 3> kNodeIndexKinds{
    &index::kPropertyNodeIndex, &fts::kTextNodeIndex, &vector::kEmbeddingNodeIndex};

}  // namespace

Result<void> index_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                        std::string_view label_name, uint64_t node_id, const Value& props) {
  for (const NodeIndexKind* kind : kNodeIndexKinds) {
    if (kind->index) QF_TRY(kind->index(store, txn, label_id, label_name, node_id, props));
  }
  return {};
}

Result<void> unindex_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          uint64_t node_id, const Value& props) {
  // Runs in the same order as index_node, not in reverse, so no kind may rely on a later kind's
  // entries being gone already.
  for (const NodeIndexKind* kind : kNodeIndexKinds) {
    if (kind->unindex) QF_TRY(kind->unindex(store, txn, label_id, node_id, props));
  }
  return {};
}

Result<void> reindex_node(const GraphStore& store, lmdb::WriteTxn& txn, uint32_t label_id,
                          std::string_view label_name, uint64_t node_id, const Value& old_props,
                          const Value& new_props) {
  for (const NodeIndexKind* kind : kNodeIndexKinds) {
    if (kind->reindex)
      QF_TRY(kind->reindex(store, txn, label_id, label_name, node_id, old_props, new_props));
  }
  return {};
}

Result<bool> label_declares_any(const GraphStore& store, const lmdb::Txn& txn, uint32_t label_id) {
  bool any = false;
  for (const NodeIndexKind* kind : kNodeIndexKinds) {
    if (!kind->declares) continue;
    QF_ASSIGN_OR_RETURN(bool declared, kind->declares(store, txn, label_id));
    // There is no early exit on true: the remaining kinds are still asked, and an error from one
    // of them is returned even if an earlier kind declared an index.
    any = any || declared;
  }
  return any;
}

Result<void> drop_node(const GraphStore& store, lmdb::WriteTxn& txn, uint64_t node_id) {
  for (const NodeIndexKind* kind : kNodeIndexKinds) {
    if (kind->drop_node) QF_TRY(kind->drop_node(store, txn, node_id));
  }
  return {};
}

}  // namespace quilfen::node_indexes
