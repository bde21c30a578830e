// Top-k selection over a batch: ORDER BY node properties, optionally with
// SKIP and LIMIT, without turning the batch into rows.
//
// Each sort key is gathered once for the whole batch as a dictionary
// column (one code per row, one value per distinct code). The dictionary's
// values are ranked once in the ORDER BY order of the row pipeline
// (expr::sort_order: compare_values, then order_values where that finds the
// pair incomparable), equal values sharing a rank and a descending key
// ranked in reverse; rows then compare by their ranks, key by key, and
// ties fall back to the row position. That is the order of comparing the
// values themselves, so the result equals a stable full sort followed by
// SKIP and LIMIT, whatever the selection method.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "columns/column_set.h"
#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

// Row-major ranks: row r's ranks are ranks[r * width .. r * width + width).
// bits[k] is the number of bits key k's ranks need.
struct KeyTable {
  std::vector<uint32_t> ranks;
  std::vector<uint8_t> bits;
  size_t width = 0;
};

// The rank of every dictionary value in ORDER BY order (0 first; a
// descending key orders the greatest first), equal values sharing one.
// With `keep`, only the order among the first `keep` values matters (rows
// are cut to the first `keep`, and each value is some row's key): the
// values after those (and after the values equal to the last of them)
// share the rank after theirs.
std::vector<uint32_t> rank_dictionary(const std::vector<Value>& values, bool ascending,
                                      size_t keep = SIZE_MAX);

// The key table of dictionary columns, one per descriptor, all of n rows,
// for keeping the first `keep` rows (the first key ranked for that).
KeyTable key_table(const std::vector<SortKeyDescriptor>& descs,
                   const std::vector<columns::GatheredColumn>& columns, size_t n,
                   size_t keep = SIZE_MAX);

// Gathers the sort keys of the batch and ranks them.
std::expected<KeyTable, std::string> sort_key_columns(const PipelineContext& ctx,
                                                      const std::vector<SortKeyDescriptor>& descs,
                                                      const ColumnBatch& batch,
                                                      size_t keep = SIZE_MAX);

// Tries each check (a computed descriptor) on the value of every row of the
// batch, once a distinct value: the error of the first row that fails (of
// the first check listed, where several fail on that row), if any.
std::expected<void, std::string> check_rows(const PipelineContext& ctx,
                                            const std::vector<SortKeyDescriptor>& checks,
                                            const ColumnBatch& batch);

// The row order: sorted, and with a bound (skip, limit) only the rows of
// positions skip .. skip + limit of that order.
std::vector<uint32_t> select_top_k(const KeyTable& keys, size_t n,
                                   std::optional<std::pair<uint64_t, uint64_t>> bound);

// The same order over the batch's sort keys, read only where needed: with
// a bound and several keys, the later keys are read only for the rows whose
// first key ranks no worse than that of the last row kept.
std::expected<std::vector<uint32_t>, std::string> top_k_rows(
    const PipelineContext& ctx, const std::vector<SortKeyDescriptor>& descs,
    const ColumnBatch& batch, std::optional<std::pair<uint64_t, uint64_t>> bound);

}  // namespace quilfen::vectorized
