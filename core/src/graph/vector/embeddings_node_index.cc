// Stored embeddings as a kind of node index (graph/node_indexes.h): they are
// keyed by node id alone, so only a node's deletion touches them.
#include "graph/keys.h"
#include "graph/vector/embeddings.h"

namespace quilfen::vector {

namespace {

graph::Result<void> drop_embedding(const graph::GraphStore& store, lmdb::WriteTxn& txn,
                                   uint64_t node_id) {
  if (auto r = txn.del(store.vectors, graph::id_key(node_id)); !r)
    return graph::storage_failure(r.error());
  return {};
}

}  // namespace

const node_indexes::NodeIndexKind kEmbeddingNodeIndex{nullptr, nullptr, nullptr, nullptr,
                                                      drop_embedding};

}  // namespace quilfen::vector
