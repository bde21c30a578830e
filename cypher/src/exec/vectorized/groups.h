// Grouping by dictionary codes, shared by the simple aggregation and the
// collapse of the last hop into grouped counts, and the common tail of the
// aggregating modes (projection, sort, records, SKIP and LIMIT).
//
// Group keys are node-property accesses, nodes or node ids; a property is
// gathered once over its variable's column as a dictionary-encoded column,
// equal-grouping values (1 and 1.0) are merged; a node or its id is coded
// by its place among the column's distinct ids (the value shown is the id).
// A row's group is the mixed-radix code of its key codes. When that code
// could overflow 64 bits key_columns answers none and the caller declines
// to the row pipeline.
//
// A group row binds a node key as the node (an id slot, turned into the
// node's value only where something reads it) and keys its group as the
// row pipeline's Aggregate keys an entity, so that groups come out in the
// same order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columns/column_set.h"
#include "exec/read/grouping.h"
#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

// Records, or none when the pipeline declines after all.
using MaybeRecords = std::expected<std::optional<Records>, std::string>;

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The group keys of the plan's aggregation over the batch.
struct KeyColumns {
  std::vector<columns::GatheredColumn> columns;  // normalized: the grouping codes
  // As gathered, the values shown; empty when normalizing changed nothing
  // (columns shows them then).
  std::vector<columns::GatheredColumn> raw;
  std::vector<uint64_t> multipliers;
  std::vector<KeyKind> kinds;
  // Per key, the batch column of a node or id key (null for a property):
  // a group row reads its id there, in row order.
  std::vector<const std::vector<uint64_t>*> id_columns;
};

// Gathers and encodes the group keys (every key a node key of a node name
// with a batch column); none when a group code would not fit 64 bits.
std::expected<std::optional<KeyColumns>, std::string> key_columns(const PipelineContext& ctx,
                                                                  const ColumnPipelinePlan& plan,
                                                                  const ColumnBatch& batch);

// The mixed-radix group code of a batch row (inline: it runs once per row).
inline uint64_t row_code(const KeyColumns& keys, size_t row) {
  uint64_t code = 0;
  for (size_t k = 0; k < keys.columns.size(); ++k) {
    code += keys.multipliers[k] * keys.columns[k].codes[row];
  }
  return code;
}

// Makes the group rows of many groups: the keys' names and layout slots are
// found once, so one maker serves every group of a grouping.
class GroupRows {
 public:
  GroupRows(const PipelineContext& ctx, const ColumnPipelinePlan& plan, const KeyColumns& keys);
  // The row of the group whose first batch row is `first_row`, its keys
  // bound.
  read::Row row(size_t first_row) const;
  // What the group binds to key k, read at its first row.
  row::RowSlot key_slot(size_t first_row, size_t k) const;
  // The groups whose first rows are given, in the order of their texts,
  // equal texts in the order given. Where every key's texts are a decimal
  // integer behind one tag (integers, node ids) they are ordered without
  // being made.
  std::vector<uint32_t> key_order(const std::vector<size_t>& first_rows) const;
  size_t key_count() const { return names_.size(); }
  bool key_is_node(size_t k) const { return keys_.kinds[k] == KeyKind::Node; }
  const std::vector<std::string>& aggregate_names() const { return aggregate_names_; }
  // Binds the a-th aggregation's value in a row made here.
  void set_aggregate(read::Row& row, size_t a, Value v) const;

 private:
  void widen_window(std::optional<size_t> slot);
  // The group's order text: its keys' texts joined by NUL, as the row
  // pipeline's Aggregate orders its groups.
  void append_key_text(size_t first_row, std::string& text) const;
  // What key k's text is made of at a row: a node's id, else a value.
  struct KeyRead {
    bool node = false;
    uint64_t id = 0;
    const Value* shown = nullptr;  // the value where it lies, else `own`
    Value own;
    const Value& value() const { return shown ? *shown : own; }
  };
  KeyRead key_read(size_t first_row, size_t k) const;
  // The items of the projection right above the grouping, if one is.
  static const std::vector<logical::ProjectionItem>* projection_above(
      const ColumnPipelinePlan& plan);

  const PipelineContext& ctx_;
  const KeyColumns& keys_;
  std::vector<std::string> names_;
  std::vector<std::optional<size_t>> slots_;
  std::vector<std::string> aggregate_names_;
  std::vector<std::optional<size_t>> aggregate_slots_;
  // The layout positions the keys and the aggregations fill, sized once
  // per row.
  std::optional<std::pair<size_t, size_t>> window_;
};

// The groups of a grouping once fed: each group's first batch row (its
// keys are read there) and its aggregations' final values (group g's
// value of aggregation a at g * aggregations + a).
struct MadeGroups {
  std::vector<size_t> first_rows;
  std::vector<Value> values;
};

// The records over the groups: ordered by their key texts (as made for a
// WITH DISTINCT), then an aggregation above them fed where they lie
// (aggregate_above.h), else their rows through finish_group_rows.
std::expected<Records, std::string> finish_made_groups(
    const PipelineContext& ctx, const ColumnPipelinePlan& plan, const KeyColumns& keys,
    MadeGroups groups, const std::vector<parser::ReturnItem>& items);

// Keeps the groups (indexes into counts) whose count passes every count
// filter of the plan; all of them when a constant fails to evaluate (the
// Filter then reports it).
std::expected<void, std::string> keep_counts_passing(const PipelineContext& ctx,
                                                     const ColumnPipelinePlan& plan,
                                                     const std::vector<uint64_t>& counts,
                                                     std::vector<size_t>& groups);

// Projection, sort, records and SKIP/LIMIT over the group rows; in the
// upper form an aggregation above that reads the rows in place
// (aggregate_above.h, unless `above_tried`), else the operators above the
// grouping Aggregate, then the records.
std::expected<Records, std::string> finish_group_rows(const PipelineContext& ctx,
                                                      const ColumnPipelinePlan& plan,
                                                      std::vector<read::Row> rows,
                                                      const std::vector<parser::ReturnItem>& items,
                                                      bool above_tried = false);

}  // namespace quilfen::vectorized
