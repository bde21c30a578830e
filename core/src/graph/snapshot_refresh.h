// Rebuilding the adjacency snapshot after a bulk load (COPY FROM, IMPORT
// DATABASE): a full rebuild under the snapshot state's rebuild lock, which
// empties the change log and resets the pending-write count. Callers report
// a failure as "failed to rebuild CSR after import: " + the error's text.
#pragma once

#include "graph/error.h"
#include "graph/graph.h"

namespace quilfen::graph {

Result<void> refresh_snapshot(Graph& graph);

}  // namespace quilfen::graph
