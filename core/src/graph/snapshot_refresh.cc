#include "graph/snapshot_refresh.h"

#include <mutex>

namespace quilfen::graph {

Result<void> refresh_snapshot(Graph& graph) {
  std::lock_guard<std::mutex> lock(graph.csr->rebuild_lock);
  return csr::rebuild_all(graph, false, false);
}

}  // namespace quilfen::graph
