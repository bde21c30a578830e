/*
 * Tracks what consecutive bulk loads wrote as one version range with two id spans, which
 * refresh_snapshot uses to try extending the published snapshot before falling back to a full
 * rebuild.
 */
#include "graph/snapshot_refresh.h"

#include <algorithm>
#include <mutex>

#include "base/try.h"
#include "graph/snapshots.h"

namespace quilfen::graph {

namespace {

// The result covers any gap: {0, 5} and {8, 10} give {0, 10}. Empty spans return early so their
// bounds cannot widen it.
csr::IdSpan join(csr::IdSpan a, csr::IdSpan b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.begin, b.begin), std::max(a.end, b.end)};
}

}  // namespace

void LoadedRange::then(const LoadedRange& next) {
  // A reset range stays invalid through every later then().
  if (!valid || !next.valid || next.version_before != version_after) {
    *this = LoadedRange{};
    return;
  }
  version_after = next.version_after;
  nodes = join(nodes, next.nodes);
  edges = join(edges, next.edges);
}

void LoadedRange::include(const LoadedRange& part) {
  nodes = join(nodes, part.nodes);
  edges = join(edges, part.edges);
}

Result<void> prepare_for_loads(Graph& graph) {
  MDB_stat st;
  {
    // The scope ends this read transaction before refresh_if_stale begins its own.
    QF_ASSIGN_OR_RETURN(lmdb::ReadTxn txn, graph.store->begin_read());
    if (int rc = mdb_stat(txn.raw(), graph.store->edges.dbi, &st); rc != 0)
      return storage_failure(lmdb::Error{rc});
  }
  if (st.ms_entries != 0) return {};
  return csr::refresh_if_stale(graph);
}

Result<void> refresh_snapshot(Graph& graph, const LoadedRange* loaded) {
  // Neither callee takes this non-recursive lock itself.
  std::lock_guard<std::timed_mutex> lock(graph.csr->rebuild_lock);
  if (loaded != nullptr && loaded->valid) {
    QF_ASSIGN_OR_RETURN(bool extended,
                        csr::extend_published(graph, loaded->version_before, loaded->version_after,
                                              loaded->nodes, loaded->edges));
    // False falls through to the rebuild, while an error has already returned.
    if (extended) return {};
  }
  return csr::rebuild_snapshot(graph);
}

}  // namespace quilfen::graph
