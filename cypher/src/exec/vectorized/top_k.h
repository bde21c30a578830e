// Top-k selection over a batch: ORDER BY node properties, optionally with
// SKIP and LIMIT, without turning the batch into rows.
//
// Keys are fetched once per sort key for the whole batch and compared in the
// ORDER BY order of the row pipeline (expr::compare_sort_keys); ties fall
// back to the row position, so the result equals a stable full sort
// followed by SKIP and LIMIT, whatever the selection method.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec/vectorized/batch.h"

namespace quilfen::vectorized {

// Row-major keys: row r's keys are keys[r * width .. r * width + width).
struct KeyTable {
  std::vector<Value> keys;
  size_t width = 0;
};

std::expected<KeyTable, std::string> sort_key_columns(const PipelineContext& ctx,
                                                      const std::vector<SortKeyDescriptor>& descs,
                                                      const ColumnBatch& batch);

// The row order: sorted, and with a bound (skip, limit) only the rows of
// positions skip .. skip + limit of that order.
std::vector<uint32_t> select_top_k(const std::vector<SortKeyDescriptor>& descs,
                                   const KeyTable& keys, size_t n,
                                   std::optional<std::pair<uint64_t, uint64_t>> bound);

}  // namespace quilfen::vectorized
