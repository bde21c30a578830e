// Rebuilding the adjacency snapshot after a bulk load (COPY FROM, IMPORT
// DATABASE), under the snapshot state's rebuild lock; afterwards the change
// log is empty and the pending-write count reset. Callers report a failure
// as "failed to rebuild CSR after import: " + the error's text.
//
// A load reports what it created as a LoadedRange. When the published
// snapshot is the one of the data version before the loads and nothing else
// was written since, the refresh adds the loaded nodes and relationships to
// it (csr::extend_published), a pass over the snapshot and the new records
// instead of a pass over every stored adjacency list. Otherwise, and
// whenever matrices exist, it rebuilds in full (csr::rebuild_snapshot).
// A refresh builds no matrices where none existed: analytics build them
// when they first need them.
#pragma once

#include <cstdint>

#include "csr/build.h"
#include "graph/error.h"
#include "graph/graph.h"

namespace quilfen::graph {

// What one bulk load, or several in a row, wrote: the versions (LMDB
// transaction ids) around
// it and the node and relationship ids it created (empty spans when none).
struct LoadedRange {
  bool valid = false;
  uint64_t version_before = 0;
  uint64_t version_after = 0;
  csr::IdSpan nodes;
  csr::IdSpan edges;

  // Appends the load that followed this one; the result is invalid when
  // another write came between them.
  void then(const LoadedRange& next);
  // Adds the entities another load of the same write created; the versions
  // stay, since both loads lie between the same two commits.
  void include(const LoadedRange& part);
};

// Before a sequence of loads: a stale snapshot of a store that holds no
// relationships is brought up to date (it has nodes at most, so that is
// cheap), so that the refresh after the loads can extend it instead of
// rebuilding in full. A new handle's snapshot starts stale.
Result<void> prepare_for_loads(Graph& graph);

// `loaded` may be null: the snapshot is rebuilt in full.
Result<void> refresh_snapshot(Graph& graph, const LoadedRange* loaded = nullptr);

}  // namespace quilfen::graph
