// The grouping toolkit both pipelines share: the dictionaries of gathered
// key columns made to group like the value model (2 and 2.0 together), the
// key text of a group, groups in key-text order, and the top-k cut on group
// counts that keeps every group tied with the last one.
//
// The counting leaf (GroupedDegree) and the column pipeline's grouped
// aggregates and count collapse produce their groups through these, so both
// pipelines agree on which groups exist, their order and which survive a
// bound.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columns/column_set.h"
#include "exec/row/row.h"

namespace quilfen::read {

// Merges dictionary entries that group together (2 and 2.0) in columns that
// hold a double or an integer above the signed range; codes follow.
void normalize_group_dictionaries(std::vector<columns::GatheredColumn>& columns);
// Merges the entries of one column that group together, whatever they hold.
void merge_equal_group_keys(columns::GatheredColumn& column);

// The key text of one row over key columns: the group keys of its values,
// separated by a zero byte. Rows with equal texts form one group.
std::string group_key_text(const std::vector<columns::GatheredColumn>& columns, size_t row);

// A group's row and its key text; rows_in_key_order returns the rows sorted
// by key text (bytewise), equal texts keeping their order.
using KeyedRow = std::pair<row::Row, std::string>;
std::vector<row::Row> rows_in_key_order(std::vector<KeyedRow> rows);
// The same order over texts alone: the positions of the texts, sorted.
std::vector<uint32_t> key_text_order(const std::vector<const std::string*>& texts);

// The indexes (ascending) of the groups whose count is among the best
// `wanted` (the largest when `descending`, else the smallest), with every
// group tied with the last of them; nothing when `wanted` is 0 or keeps
// every group.
std::optional<std::vector<size_t>> top_k_with_ties(const std::vector<uint64_t>& counts,
                                                   uint64_t wanted, bool descending);

}  // namespace quilfen::read
