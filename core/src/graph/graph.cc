#include "graph/graph.h"

#include "graph/index.h"

namespace quilfen::graph {

Graph Graph::over(std::shared_ptr<GraphStore> store) {
  Graph g;
  g.store = std::move(store);
  g.write_lock = std::make_shared<WriteLock>();
  g.csr = std::make_shared<csr::SnapshotState>();
  g.matrices = std::make_shared<MatricesSlot>();
  g.node_columns = std::make_shared<columns::ColumnCache>();
  g.edge_columns = std::make_shared<columns::ColumnCache>();
  g.edge_stats = std::make_shared<EdgeStatsSlot>();
  g.label_pair_cache = std::make_shared<LabelPairCache>();
  g.thread_count = std::make_shared<std::atomic<uint32_t>>(0);
  g.extensions = std::make_shared<ExtensionMap>();
  return g;
}

namespace {

using IndexOp = Result<void> (*)(const GraphStore&, lmdb::WriteTxn&, std::string_view,
                                 std::string_view, uint8_t);

Result<void> run_declaration(const Graph& g, IndexOp op, std::string_view name,
                             std::string_view property, uint8_t kind) {
  auto guard = WriteGuard::acquire(*g.write_lock);
  if (!guard) return std::unexpected(GraphError::storage(StorageError::os_message(guard.error())));
  auto txn = g.store->begin_write();
  if (!txn) return std::unexpected(txn.error());
  if (auto done = op(*g.store, *txn, name, property, kind); !done) return done;  // txn aborts
  if (auto committed = txn->commit(); !committed) {
    return std::unexpected(GraphError::storage(committed.error()));
  }
  return {};
}

}  // namespace

Result<void> Graph::create_node_index(std::string_view label, std::string_view property,
                                      uint8_t kind) const {
  return run_declaration(*this, index::create_node_index, label, property, kind);
}

Result<void> Graph::drop_node_index(std::string_view label, std::string_view property,
                                    uint8_t kind) const {
  return run_declaration(*this, index::drop_node_index, label, property, kind);
}

Result<void> Graph::create_edge_index(std::string_view type, std::string_view property,
                                      uint8_t kind) const {
  return run_declaration(*this, index::create_edge_index, type, property, kind);
}

Result<void> Graph::drop_edge_index(std::string_view type, std::string_view property,
                                    uint8_t kind) const {
  return run_declaration(*this, index::drop_edge_index, type, property, kind);
}

}  // namespace quilfen::graph
