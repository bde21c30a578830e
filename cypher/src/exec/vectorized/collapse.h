// The collapse of the last hop into grouped counts.
//
// For MATCH ...-[:T]->(c) RETURN keys, count(*) (or count(c), count(c.p))
// the last hop is never expanded into rows: every distinct source of the
// last hop gets its number of relationships reaching an accepted terminal
// once, and each batch row adds its source's count to its group. Memory is
// proportional to the sources and the groups, not to the matches. Under
// ORDER BY on the count with LIMIT only the best-counted groups (every
// group tied at the cut included) become rows.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "exec/vectorized/groups.h"

namespace quilfen::vectorized {

MaybeRecords collapse_hops_to_counts(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                     const ColumnBatch& batch,
                                     const std::vector<parser::ReturnItem>& items);

// The positions of the `wanted` best-counted groups and of every group tied
// with the last of them; none when every group is wanted.
std::optional<std::vector<size_t>> select_groups_by_count(const std::vector<uint64_t>& counts,
                                                          uint64_t wanted, bool descending);

}  // namespace quilfen::vectorized
