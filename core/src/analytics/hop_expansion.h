// Hop expansion on the GraphBLAS matrices: a set of seed nodes grown along
// outgoing relationships, one breadth-first level per hop.
//
// expand_hops expands on matrices of exactly the state the statement's read
// transaction sees (analytics::with_matrices). Seeds that are no node (or
// repeat) are skipped. The seeds count towards `max_nodes`; when
// the limit stops the expansion, `truncated` is set and the level that
// overflowed contributes its first positions in ascending order. The
// result is in ascending position (node id) order, seeds included, not in
// hop order. Without matrices holding positions the result is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/error.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "matrices/matrices.h"

namespace quilfen::analytics {

struct HopExpansion {
  std::vector<uint64_t> reached;
  bool truncated = false;
};

graph::Result<HopExpansion> expand_hops(const graph::StatementContext& ctx,
                                        std::span<const uint64_t> seeds, uint8_t hops,
                                        std::optional<size_t> max_nodes);
// The same expansion on given matrices.
graph::Result<HopExpansion> expand_on(const graph::StatementContext& ctx,
                                      const matrices::GraphMatrices* m,
                                      std::span<const uint64_t> seeds, uint8_t hops,
                                      std::optional<size_t> max_nodes);

}  // namespace quilfen::analytics
