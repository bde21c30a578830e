#include "graph/graph.h"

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

}  // namespace quilfen::graph
