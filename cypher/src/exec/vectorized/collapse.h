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
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "exec/vectorized/groups.h"

namespace quilfen::vectorized {

// The label tests of the last stage (their label names, in order) and its
// comparisons; none when some predicate names another variable than the
// terminal.
struct TerminalPredicates {
  std::vector<std::string> labels;
  std::vector<const StagePredicate*> comparisons;  // point into the stage
};
std::optional<TerminalPredicates> split_terminal_predicates(const Stage& stage,
                                                            const std::string& terminal);

// The nodes carrying labels[0] (every node, without a label) that pass
// every comparison, ascending; none when those are more than twice as many
// as the sources have relationships in the hop's direction (scanning those
// is then cheaper than reading the nodes), or when a condition could raise
// on a node the hop does not reach.
std::expected<std::optional<std::vector<uint64_t>>, std::string> terminal_candidates(
    const PipelineContext& ctx, const std::vector<const StagePredicate*>& comparisons,
    const std::string& terminal, const std::vector<std::string>& labels,
    const std::vector<uint64_t>& sources, bool incoming);

// Counts every distinct source of the last hop once, on the adjacency
// snapshot when it can (see the route rule in collapse.cc) and else from
// the stored adjacency with the last stage applied to the distinct targets.
MaybeRecords collapse_hops_to_counts(const PipelineContext& ctx, const ColumnPipelinePlan& plan,
                                     const ColumnBatch& batch,
                                     const std::vector<parser::ReturnItem>& items);

// A collapsed two-hop chain (a)-->(b)-->(c) whose keys do not read a, whose
// hops share a direction and whose middle stage is a label test with
// comparisons on b: when the sources are many, the first hop is counted
// rather than expanded. The batch then holds one row per accepted b,
// weighted by the relationships reaching it from the sources, plus one row
// of weight 1 per self-loop from a source to itself (the only relationship
// the last hop could meet twice), which keeps its relationship for the
// uniqueness test. None when the plan or the batch does not qualify.
std::expected<std::optional<ColumnBatch>, std::string> counted_first_hop(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const ColumnBatch& batch);

// Hop h of the plan an optional hop under `IS NULL` of its names, the
// batch holding the columns of the hops before it: keeps the rows whose
// source has no relationship of the hop to a node carrying its end labels
// (counted as the collapse counts them, never expanded) and adds the hop's
// columns, holding kNoEntity.
std::expected<void, std::string> keep_unmatched_rows(const PipelineContext& ctx,
                                                     const ColumnPipelinePlan& plan, size_t h,
                                                     ColumnBatch& batch);

}  // namespace quilfen::vectorized
