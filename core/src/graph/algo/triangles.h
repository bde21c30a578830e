// Directed triangle counting over the published adjacency snapshot.
//
// triangle_count(graph, pattern) counts the matches of
//   (x)-[r0]->(y)-[r1]->(z)-[r2]->(x)
// exactly as MATCH ... RETURN count(*) would: every match counts (a cycle
// through three distinct nodes once per rotation), nodes may repeat, and the
// three relationships of one match are pairwise distinct. types[i]
// restricts ri, labels[0..2] restrict x, y, z; an absent entry restricts
// nothing. A type name that does not exist gives 0 (labels are then not
// read); a label no node carries gives 0 too.
//
// It first brings the snapshot up to date (csr::refresh_if_stale) and then
// counts on its own counted reference, on the caller's thread, without
// locks. Per node x it marks the admitted r2 sources by multiplicity, then
// walks r0 and r1 over the forward rows adding the marks it reaches:
// O(n + sum over r0 = x->y of out-degree(y)), no per-call sorting. Only
// matches whose three relationships are self-loops of one node are
// enumerated, to keep the relationships distinct. Errors of the refresh, of the read transaction
// and of the type and label lookups are returned unchanged.
//
// filtered_out_rows(snapshot, type): the forward entries of every position
// carrying `type` (all entries when absent) as (target, relationship id),
// each row sorted by target then relationship id; n+1 offsets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "csr/snapshot.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "graph/statement.h"

namespace quilfen::algo {

struct TrianglePattern {
  std::array<std::optional<std::string>, 3> types;   // r0, r1, r2
  std::array<std::optional<std::string>, 3> labels;  // x, y, z
};

graph::Result<uint64_t> triangle_count(const graph::StatementContext& ctx,
                                       const TrianglePattern& pattern);

struct FilteredRows {
  std::vector<uint64_t> offsets;  // n + 1
  std::vector<uint32_t> targets;  // or sources, for reverse rows
  std::vector<uint64_t> edge_ids;
};

FilteredRows filtered_out_rows(const csr::CsrSnapshot& snapshot, std::optional<uint32_t> type);

}  // namespace quilfen::algo
