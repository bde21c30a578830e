// Relationship expansion, multi-hop operators and joins of the row
// pipeline: the per-batch bodies the batch driver calls for the queue-based
// expanding operators, and the pull of the hash join.
//
// Each body takes one input batch and returns all of its output rows (the
// driver queues what exceeds one batch).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "binding/name_list.h"
#include "exec/read/pipeline.h"

namespace quilfen::read {

using Rows = std::vector<Row>;
using RowsResult = std::expected<Rows, std::string>;

// (source node id, relationship id, neighbour node id) per relationship of
// the given type alternatives and direction (0 outgoing, 1 incoming) of the
// sorted, distinct source ids, in source order.
using Triple = std::tuple<uint64_t, uint64_t, uint64_t>;
std::expected<std::vector<Triple>, std::string> neighbors_for_types(
    const PipelineContext& ctx, const std::vector<uint64_t>& sources,
    const std::optional<std::string>& rel_type, int direction);
// The non-empty, trimmed alternatives of a type text with a '|', in written
// order.
std::vector<std::string_view> type_alternatives(std::string_view text);

// Whether one of the names binds the relationship (a single id or a list
// containing it).
bool holds_rel_id(const PipelineContext& ctx, const Row& row, const binding::NameList& names,
                  uint64_t rel);

// {"__type__": "__Node__", "id", "properties"}; "node not found: " and the
// id for a missing node.
std::expected<Value, std::string> node_value(const PipelineContext& ctx, uint64_t id);

// Builds the map of a path slot (expr::path_slot_map; nothing for other
// slots and nullptr), or of every path a row holds, so that its key for
// DISTINCT or a join is the key of the path map it stands for.
std::expected<void, std::string> build_path_map(const PipelineContext& ctx,
                                                const row::RowSlot* slot);
std::expected<void, std::string> build_path_maps(const PipelineContext& ctx, const Row& row);

// Node ids bound to `var` in the rows, ascending and distinct.
std::vector<uint64_t> collect_node_ids(const Rows& rows, const std::string& var);

// Every output row of the batch at once (the pattern comprehension's
// matching, which keeps them all).
RowsResult expand_batch(const PipelineContext& ctx, Rows rows, const ExecOp::Expand& op);
// The next batch of a variable-length step: up to kBatchRows rows, the walk
// resumed where the previous pull left it, so that what the step holds does
// not grow with the number of paths. The statement's interrupt is checked
// inside the walk.
BatchResult var_length_next(ExecOp::Expand& op, const PipelineContext& ctx);
// Whether the step is a variable-length one (var_length_next serves it).
inline bool walks_trails(const ExecOp::Expand& op) {
  return !(op.min_hops == 1 && op.max_hops == 1);
}
RowsResult expand_chain_batch(const PipelineContext& ctx, Rows rows, const ExecOp::ExpandChain& op);
RowsResult expand_intersect_batch(const PipelineContext& ctx, Rows rows,
                                  const ExecOp::ExpandIntersect& op);
RowsResult multiway_join_batch(const PipelineContext& ctx, Rows rows,
                               const ExecOp::MultiwayJoin& op);
RowsResult correlated_seek_batch(const PipelineContext& ctx, Rows rows,
                                 const ExecOp::CorrelatedIndexSeek& op);

// The next batch of a hash join (builds its state on the first pull).
BatchResult hash_join_next(ExecOp::HashJoin& op, const PipelineContext& ctx);

// When `op` is a cross product not yet pulled whose pairs the plan counts
// (logical::HashJoin::pairs_counted): the number of its rows, counted from
// its sides without making the pairs. The operator is spent afterwards.
std::optional<std::expected<uint64_t, std::string>> count_cross_pairs(ExecOp& op,
                                                                      const PipelineContext& ctx);

// The rows an operator not yet pulled hands out, counted. An UNWIND counts
// its elements without making their rows, a projection that only copies
// slots passes the count of its input on, a cross product whose pairs the
// plan counts is counted from its sides; any other operator is pulled and
// its batches dropped. The operator is spent afterwards.
std::expected<uint64_t, std::string> count_rows(ExecOp& op, const PipelineContext& ctx);

}  // namespace quilfen::read
