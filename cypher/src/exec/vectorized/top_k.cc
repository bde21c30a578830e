#include "exec/vectorized/top_k.h"

#include <algorithm>
#include <numeric>
#include <span>

#include "base/try.h"
#include "exec/expr/sort.h"

namespace quilfen::vectorized {

std::expected<KeyTable, std::string> sort_key_columns(const PipelineContext& ctx,
                                                      const std::vector<SortKeyDescriptor>& descs,
                                                      const ColumnBatch& batch) {
  KeyTable table;
  table.width = descs.size();
  const size_t n = batch.rows();
  table.keys.resize(n * table.width);
  for (size_t k = 0; k < descs.size(); ++k) {
    QF_ASSIGN_OR_RETURN(std::vector<Value> column,
                        gather_property_values(ctx, batch.node_columns[descs[k].column],
                                               descs[k].key));
    for (size_t r = 0; r < n; ++r) table.keys[r * table.width + k] = std::move(column[r]);
  }
  return table;
}

std::vector<uint32_t> select_top_k(const std::vector<SortKeyDescriptor>& descs,
                                   const KeyTable& keys, size_t n,
                                   std::optional<std::pair<uint64_t, uint64_t>> bound) {
  std::vector<expr::SortDirection> directions;
  for (const SortKeyDescriptor& d : descs) {
    directions.push_back(d.ascending ? expr::SortDirection::Ascending
                                     : expr::SortDirection::Descending);
  }
  auto row_keys = [&](uint32_t r) {
    return std::span<const Value>(keys.keys.data() + size_t{r} * keys.width, keys.width);
  };
  auto less = [&](uint32_t a, uint32_t b) {
    expr::Order o = expr::compare_sort_keys(row_keys(a), row_keys(b), directions);
    if (o != expr::Order::Equal) return o == expr::Order::Less;
    return a < b;
  };
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), uint32_t{0});
  if (!bound) {
    std::sort(order.begin(), order.end(), less);
    return order;
  }
  const auto [skip, limit] = *bound;
  const uint64_t want = skip > UINT64_MAX - limit ? UINT64_MAX : skip + limit;
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(want, n));
  if (keep == 0) return {};
  if (want < n) {
    std::nth_element(order.begin(), order.begin() + (keep - 1), order.end(), less);
    order.resize(keep);
  }
  std::sort(order.begin(), order.end(), less);
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(skip, keep));
  order.erase(order.begin(), order.begin() + drop);
  return order;
}

}  // namespace quilfen::vectorized
