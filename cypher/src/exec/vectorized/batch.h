// Column batches of the column pipeline and the steps that create, grow,
// filter, order and read them.
//
// A ColumnBatch holds one column of node ids per bound node variable (column
// i belongs to node_names[i] of the compiled plan) and, when the plan keeps
// them, one column of relationship ids per hop. All columns have the same
// length; row r is entry r of every column. Every step that changes the
// rows rebuilds or compacts all columns together.
//
// Storage failures become their display texts; a missing node is "node not
// found: " and its id. Errors raised by the pipeline itself begin
// "vectorized: ".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "columns/column_set.h"
#include "exec/read/pipeline.h"
#include "exec/vectorized/plan.h"
#include "graph/error.h"

namespace quilfen::vectorized {

using read::PipelineContext;
using Records = std::vector<std::vector<Value>>;

struct ColumnBatch {
  std::vector<std::vector<uint64_t>> node_columns;
  std::vector<std::vector<uint64_t>> rel_columns;
  // How many rows each row stands for; empty when every row is one.
  std::vector<uint64_t> weights;
  // Set by the walk for distinct terminals (terminals.h) when no two of its
  // groups can fall into one group of the aggregation: each row is then
  // the only one of its terminal in its aggregation group.
  bool terminals_once_per_group = false;

  size_t rows() const { return node_columns.empty() ? 0 : node_columns[0].size(); }
};

// The leaf's node ids; none when a seek leaf binds something other than a
// node id to its variable (the pipeline then declines).
std::expected<std::optional<std::vector<uint64_t>>, std::string> leaf_ids(
    const PipelineContext& ctx, const LogicalPlan& leaf, const std::string& variable);

// Grows the batch by one hop: every row is repeated once per neighbour of
// its last node column, in neighbour order (per trail, in breadth-first
// order, for a variable-length hop); rows without one are dropped (an
// optional hop keeps them once, its new columns holding kNoEntity). Rows
// that would reuse a relationship of the hop's unique_with columns are
// dropped too, and so are neighbours failing dst_filters (predicates on
// the hop's new node alone, decided once per distinct neighbour before any
// row is grown). A relationship column is added when keep_rels is set.
// False (the batch unchanged) when a variable-length hop would grow the
// batch, or its trails, past kMaxVarLengthRows: the caller then declines,
// and the row pipeline, which streams the trails, runs the query. The bound
// keeps what a batch's trails hold (some 80 bytes each) near 160 MiB.
inline constexpr uint64_t kMaxVarLengthRows = uint64_t{1} << 21;
std::expected<bool, std::string> expand_hop(const PipelineContext& ctx, ColumnBatch& batch,
                                            const ColumnHop& hop, bool keep_rels,
                                            const std::vector<const StagePredicate*>& dst_filters);

// Keeps the rows whose mask entry is set, in order, in every column.
void compact(ColumnBatch& batch, const std::vector<uint8_t>& keep);
// new column[j] = old column[order[j]], for every column.
void permute_columns(ColumnBatch& batch, const std::vector<uint32_t>& order);

// The values of one property for the ids, in order (null where absent).
std::expected<std::vector<Value>, std::string> gather_property_values(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& key);
// The same, dictionary-encoded: one code per id, one value per code.
std::expected<columns::GatheredColumn, std::string> gather_property_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& key);
// The same over a batch column that may repeat its ids (an expansion's
// sources, a hop's ends): read once per distinct id, each row taking its
// id's code. Codes are numbered in the order of the ids, not of the rows.
std::expected<columns::GatheredColumn, std::string> gather_row_codes(
    const PipelineContext& ctx, const std::vector<uint64_t>& column, const std::string& key);
// The values of one property for relationships, in order, read as the row
// pipeline reads them: a few from their records, many from the
// relationship property columns. An id of no relationship fails with
// "edge not found: " and the first such id.
std::expected<std::vector<Value>, std::string> gather_relationship_values(
    const PipelineContext& ctx, const std::vector<uint64_t>& ids, const std::string& key);

// A key computed from one property over that property's dictionary-coded
// column: each value some row holds becomes the expression's value on it,
// evaluated once a value in the order the rows first hold them, so that a
// failing value fails as the row pipeline's first failing row does (its
// row in failed_row). A value no row holds becomes null. A key of
// constants alone reads no value.
std::expected<void, std::string> compute_key(const PipelineContext& ctx, const Expr& e,
                                             columns::GatheredColumn& column,
                                             size_t* failed_row = nullptr);

std::string storage_error_message(graph::GraphError error);

}  // namespace quilfen::vectorized
