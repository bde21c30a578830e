/*
 * Builds, opens and closes the database handle, and runs index declarations as writes. Opening
 * gets the store first, then clears a leftover file, then wraps the store with freshly allocated
 * parts. The four declaration methods differ only in the index function they pass to one shared
 * helper, which runs it inside graph::write.
 */
#include "graph/graph.h"

#include <unistd.h>

#include "base/try.h"
#include "csr/state.h"
#include "graph/index/index.h"
#include "graph/write.h"

namespace quilfen::graph {

// Copies of the returned handle share these parts, since each member is a shared_ptr.
Graph Graph::over(std::shared_ptr<GraphStore> store) {
  Graph g;
  g.store = std::move(store);
  g.write_lock = std::make_shared<WriteLock>();
  g.csr = std::make_shared<csr::SnapshotState>();
  g.matrices = std::make_shared<MatricesSlot>();
  g.node_columns = std::make_shared<columns::ColumnCache>();
  g.edge_columns = std::make_shared<columns::ColumnCache>(columns::ColumnCache::Kind::Edge);
  g.edge_stats = std::make_shared<EdgeStatsSlot>();
  g.label_pair_cache = std::make_shared<LabelPairCache>();
  g.thread_count = std::make_shared<std::atomic<uint32_t>>(0);
  g.extensions = std::make_shared<ExtensionMap>();
  return g;
}

void Graph::close() {
  // A child started by fork() has none of its parent's threads: the rebuild
  // thread it would join is not there to end.
  if (store && store->env_handle()->inherited()) return;
  // Both pointers are tested because a default-constructed Graph holds null parts. The parts stay
  // allocated after this; only the rebuild is stopped.
  if (csr) csr::stop_rebuild(*csr);
}

namespace {
// The file an older release left beside the data; it is never read.
const char kStaleSnapshotFile[] = "csr_snapshot.bin";
}  // namespace

Result<Graph> Graph::open(const std::string& path, uint64_t map_size_bytes,
                          base::Interrupt* interrupt) {
  // A failed open returns here, before anything in the directory is removed.
  QF_ASSIGN_OR_RETURN(auto store, open_store(path, map_size_bytes, interrupt));
  // The empty case must be tested first, as back() on an empty string is undefined. "db" and "db/"
  // both give "db/csr_snapshot.bin"; an empty path gives the bare name, relative to the working
  // directory.
  std::string stale = path.empty()         ? kStaleSnapshotFile
                      : path.back() == '/' ? path + kStaleSnapshotFile
                                           : path + "/" + kStaleSnapshotFile;
  (void)::unlink(stale.c_str());  // absent is the usual case
  return over(std::move(store));
}

namespace {

using IndexOp = Result<void> (*)(const GraphStore&, lmdb::WriteTxn&, std::string_view,
                                 std::string_view, uint8_t);

// op works on the write's own store and transaction, and its error comes back through write to the
// caller.
Result<void> run_declaration(Graph& g, IndexOp op, std::string_view name, std::string_view property,
                             uint8_t kind) {
  // Declarations change no entity, so the write publishes nothing.
  return write(
      g, [&](WriteScope& scope) { return op(scope.store(), scope.txn, name, property, kind); });
}

}  // namespace

Result<void> Graph::create_node_index(std::string_view label, std::string_view property,
                                      uint8_t kind) {
  return run_declaration(*this, index::create_node_index, label, property, kind);
}

Result<void> Graph::drop_node_index(std::string_view label, std::string_view property,
                                    uint8_t kind) {
  return run_declaration(*this, index::drop_node_index, label, property, kind);
}

// The edge forms take a relationship type where the node forms take a label; kind is passed on
// unchanged.
Result<void> Graph::create_edge_index(std::string_view type, std::string_view property,
                                      uint8_t kind) {
  return run_declaration(*this, index::create_edge_index, type, property, kind);
}

Result<void> Graph::drop_edge_index(std::string_view type, std::string_view property,
                                    uint8_t kind) {
  return run_declaration(*this, index::drop_edge_index, type, property, kind);
}

}  // namespace quilfen::graph
