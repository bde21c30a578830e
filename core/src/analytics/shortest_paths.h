// One shortest directed path between two nodes.
//
// shortest_path_entry counts relationships: a breadth-first search over the
// outgoing rows of the snapshot of the caller's state up to the level that
// reaches the target, then a walk
// back from the target through the stored incoming adjacency, taking at
// each step the first entry (in stored order) one level closer.
//
// dijkstra_entry weighs relationships (the first of "weight", "cost",
// "capacity", "cap" that is present; a number counts, anything else is 1):
// min-plus relaxation on the weight tier until the distances stop changing
// (at most n rounds, so negative cycles end too), then a walk back through
// the stored incoming adjacency accepting an entry whose weight closes the
// distance within 1e-9. The walk never returns to a node already on the
// path, so it ends on zero-weight and negative cycles as well.
//
// Both answer [source] (weight 0) when source equals target, without
// looking at the graph; ids that are no node, an unreachable target or a
// walk back that finds no entry (the graph changed meanwhile) give no path.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/error.h"
#include "graph/graph.h"
#include "graph/statement.h"

namespace quilfen::analytics {

struct WeightedPath {
  std::vector<uint64_t> nodes;
  double total_weight = 0.0;
};

graph::Result<std::optional<std::vector<uint64_t>>> shortest_path_entry(
    const graph::StatementContext& ctx, uint64_t source, uint64_t target);

// On matrices of exactly the state the statement's read transaction sees;
// the walk back reads the stored adjacency in the same state.
graph::Result<std::optional<WeightedPath>> dijkstra_entry(const graph::StatementContext& ctx,
                                                          uint64_t source, uint64_t target);

}  // namespace quilfen::analytics
