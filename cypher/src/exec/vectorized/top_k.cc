#include "exec/vectorized/top_k.h"

#include <algorithm>
#include <bit>
#include <numeric>
#include <optional>

#include "base/try.h"
#include "columns/column_cache.h"
#include "exec/expr/compare.h"
#include "exec/expr/entity_cache.h"
#include "exec/expr/never_fails.h"
#include "exec/expr/sort.h"

namespace quilfen::vectorized {
namespace {

using Bound = std::optional<std::pair<uint64_t, uint64_t>>;

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Sorts (no bound) or keeps the first skip + limit, then drops the skipped.
template <class T, class Less>
void order_items(std::vector<T>& items, Bound bound, Less less) {
  if (!bound) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  const auto [skip, limit] = *bound;
  const uint64_t want = saturating_add(skip, limit);
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(want, items.size()));
  expr::keep_first_sorted(items, keep, less);
  const size_t drop = static_cast<size_t>(std::min<uint64_t>(skip, keep));
  items.erase(items.begin(), items.begin() + drop);
}

// Whether each value of the column is the key of one of its n rows.
bool every_value_used(const columns::GatheredColumn& column, size_t n) {
  std::vector<uint8_t> used(column.values.size(), 0);
  size_t distinct = 0;
  for (size_t r = 0; r < n; ++r) {
    distinct += used[column.codes[r]] == 0 ? 1 : 0;
    used[column.codes[r]] = 1;
  }
  return distinct == column.values.size();
}

// The ids a sort key reads its property from.
const std::vector<uint64_t>& key_ids(const ColumnBatch& batch, const SortKeyDescriptor& d) {
  return d.relationship ? batch.rel_columns[d.column] : batch.node_columns[d.column];
}

// A sort key's dictionary column over ids: a node property as the column
// cache codes it; a relationship property one code a row (equal values
// share a rank all the same).
std::expected<columns::GatheredColumn, std::string> property_codes(
    const PipelineContext& ctx, const SortKeyDescriptor& d, const std::vector<uint64_t>& ids) {
  if (!d.relationship) return gather_property_codes(ctx, ids, d.key);
  columns::GatheredColumn out;
  QF_ASSIGN_OR_RETURN(out.values, gather_relationship_values(ctx, ids, d.key));
  out.codes.resize(out.values.size());
  std::iota(out.codes.begin(), out.codes.end(), uint32_t{0});
  return out;
}

std::expected<columns::GatheredColumn, std::string> key_codes(const PipelineContext& ctx,
                                                              const SortKeyDescriptor& d,
                                                              const std::vector<uint64_t>& ids) {
  QF_ASSIGN_OR_RETURN(columns::GatheredColumn column, property_codes(ctx, d, ids));
  if (d.computed) QF_TRY(compute_key(ctx, *d.computed, column));
  return column;
}

}  // namespace

std::expected<void, std::string> check_rows(const PipelineContext& ctx,
                                            const std::vector<SortKeyDescriptor>& checks,
                                            const ColumnBatch& batch) {
  std::optional<std::pair<size_t, std::string>> first;  // (row, error)
  for (const SortKeyDescriptor& check : checks) {
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn column,
                        property_codes(ctx, check, key_ids(batch, check)));
    // The kinds the column holds may rule every failure out, sparing the
    // item's evaluation on each of its values.
    expr::KindSet kinds = 0;
    for (const Value& v : column.values) kinds |= expr::kind_bit(v.kind());
    if (expr::kinds_never_failing(*check.computed, kinds)) continue;
    size_t row = 0;
    auto tried = compute_key(ctx, *check.computed, column, &row);
    // Ties on a row go to the item the row meets first, listed first.
    if (!tried && (!first || row < first->first)) first.emplace(row, std::move(tried.error()));
  }
  if (first) return std::unexpected(std::move(first->second));
  return {};
}

namespace {

// The ranks of the values under `before`, a strict weak order: only the
// first `keep` in order are sorted (see rank_dictionary).
template <class Before>
std::vector<uint32_t> rank_by(size_t count, size_t keep, Before before) {
  std::vector<uint32_t> by_order(count);
  std::iota(by_order.begin(), by_order.end(), uint32_t{0});
  // Only the first `keep` values in order (and those equal to the last of
  // them) can be some row's key among the first `keep` rows: the rest share
  // one rank after them, and only the kept are sorted.
  size_t ranked = by_order.size();
  if (keep > 0 && keep < by_order.size() / 4) {
    auto cut = by_order.begin() + static_cast<std::ptrdiff_t>(keep);
    std::nth_element(by_order.begin(), cut, by_order.end(), before);
    const uint32_t last = *std::max_element(by_order.begin(), cut, before);
    ranked = static_cast<size_t>(
        std::partition(cut, by_order.end(), [&](uint32_t x) { return !before(last, x); }) -
        by_order.begin());
  }
  std::sort(by_order.begin(), by_order.begin() + static_cast<std::ptrdiff_t>(ranked), before);
  std::vector<uint32_t> rank(count);
  uint32_t r = 0;
  for (size_t i = 0; i < ranked; ++i) {
    if (i > 0 && before(by_order[i - 1], by_order[i])) ++r;
    rank[by_order[i]] = r;
  }
  for (size_t i = ranked; i < by_order.size(); ++i) rank[by_order[i]] = r + 1;
  return rank;
}

// The values as numbers of one kind, where every one is a float or every
// one an integer of the signed range: sort_order compares those as the
// numbers compare (-0.0 and 0.0 alike).
template <class T, class Read>
std::optional<std::vector<T>> numbers_of(const std::vector<Value>& values, Read read) {
  std::vector<T> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    const std::optional<T> x = read(v);
    if (!x) return std::nullopt;
    out.push_back(*x);
  }
  return out;
}

}  // namespace

std::vector<uint32_t> rank_dictionary(const std::vector<Value>& values, bool ascending,
                                      size_t keep) {
  auto by_numbers = [&](const auto& x) {
    return rank_by(values.size(), keep,
                   [&](uint32_t a, uint32_t b) { return ascending ? x[a] < x[b] : x[b] < x[a]; });
  };
  const auto doubles = numbers_of<double>(values, [](const Value& v) {
    return v.is_double() ? std::optional<double>(v.as_double()) : std::nullopt;
  });
  if (doubles) return by_numbers(*doubles);
  const auto integers = numbers_of<int64_t>(
      values, [](const Value& v) { return v.is_integer() ? v.as_i64() : std::nullopt; });
  if (integers) return by_numbers(*integers);
  // sort_order is a total preorder, so this comparator is a strict weak order.
  return rank_by(values.size(), keep, [&](uint32_t a, uint32_t b) {
    return expr::sort_order(values[a], values[b]) ==
           (ascending ? expr::Order::Less : expr::Order::Greater);
  });
}

KeyTable key_table(const std::vector<SortKeyDescriptor>& descs,
                   const std::vector<columns::GatheredColumn>& columns, size_t n, size_t keep) {
  KeyTable table;
  table.width = descs.size();
  table.ranks.resize(n * table.width);
  if (keep != SIZE_MAX && !descs.empty() && !every_value_used(columns[0], n)) keep = SIZE_MAX;
  for (size_t k = 0; k < descs.size(); ++k) {
    // A later key orders rows that tie on the earlier ones: all its values
    // are ranked.
    const std::vector<uint32_t> rank =
        rank_dictionary(columns[k].values, descs[k].ascending, k == 0 ? keep : SIZE_MAX);
    const uint32_t top = rank.empty() ? 0 : *std::max_element(rank.begin(), rank.end());
    table.bits.push_back(static_cast<uint8_t>(std::bit_width(top)));
    const std::vector<uint32_t>& codes = columns[k].codes;
    for (size_t r = 0; r < n; ++r) table.ranks[r * table.width + k] = rank[codes[r]];
  }
  return table;
}

std::expected<KeyTable, std::string> sort_key_columns(const PipelineContext& ctx,
                                                      const std::vector<SortKeyDescriptor>& descs,
                                                      const ColumnBatch& batch, size_t keep) {
  std::vector<columns::GatheredColumn> columns;
  columns.reserve(descs.size());
  for (const SortKeyDescriptor& d : descs) {
    QF_ASSIGN_OR_RETURN(columns::GatheredColumn c, key_codes(ctx, d, key_ids(batch, d)));
    columns.push_back(std::move(c));
  }
  return key_table(descs, columns, batch.rows(), keep);
}

namespace {

// The rows that can be among the first `want`: where enough rows rank
// before the last rank of the first key (the rank a cut dictionary gives
// every value after the kept ones), only those; else none (every row).
std::vector<uint32_t> candidate_rows(const KeyTable& keys, size_t n, uint64_t want) {
  if (keys.width == 0 || n == 0) return {};
  uint32_t last = 0;
  for (size_t r = 0; r < n; ++r) last = std::max(last, keys.ranks[r * keys.width]);
  size_t before = 0;
  for (size_t r = 0; r < n; ++r) before += keys.ranks[r * keys.width] < last ? 1 : 0;
  if (before < want || before == n) return {};
  std::vector<uint32_t> out;
  out.reserve(before);
  for (size_t r = 0; r < n; ++r) {
    if (keys.ranks[r * keys.width] < last) out.push_back(static_cast<uint32_t>(r));
  }
  return out;
}

}  // namespace

std::vector<uint32_t> select_top_k(const KeyTable& keys, size_t n, Bound bound) {
  // A row ranked last on the first key orders after every row ranked
  // before it: with enough of those, the rest are never looked at. The
  // candidates ascend, so ties still fall back to the rows' order.
  const std::vector<uint32_t> candidates =
      bound ? candidate_rows(keys, n, saturating_add(bound->first, bound->second))
            : std::vector<uint32_t>{};
  const size_t m = candidates.empty() ? n : candidates.size();
  auto row_at = [&](size_t i) { return candidates.empty() ? i : size_t{candidates[i]}; };
  const size_t total_bits = std::accumulate(keys.bits.begin(), keys.bits.end(), size_t{0});
  std::vector<uint32_t> order;
  if (total_bits <= 32) {
    // The ranks, key 0 highest, above the row position: one integer whose
    // order is the whole comparison, ties by position included.
    std::vector<uint64_t> packed(m);
    for (size_t i = 0; i < m; ++i) {
      const size_t r = row_at(i);
      uint64_t key = 0;
      for (size_t k = 0; k < keys.width; ++k) {
        key = (key << keys.bits[k]) | keys.ranks[r * keys.width + k];
      }
      packed[i] = (key << 32) | r;
    }
    order_items(packed, bound, std::less<uint64_t>());
    order.reserve(packed.size());
    for (uint64_t x : packed) order.push_back(static_cast<uint32_t>(x));
    return order;
  }
  order.resize(m);
  for (size_t i = 0; i < m; ++i) order[i] = static_cast<uint32_t>(row_at(i));
  const uint32_t* ranks = keys.ranks.data();
  const size_t width = keys.width;
  order_items(order, bound, [ranks, width](uint32_t a, uint32_t b) {
    const uint32_t* x = ranks + size_t{a} * width;
    const uint32_t* y = ranks + size_t{b} * width;
    for (size_t k = 0; k < width; ++k) {
      if (x[k] != y[k]) return x[k] < y[k];
    }
    return a < b;
  });
  return order;
}

std::expected<std::vector<uint32_t>, std::string> top_k_rows(
    const PipelineContext& ctx, const std::vector<SortKeyDescriptor>& descs,
    const ColumnBatch& batch, Bound bound) {
  const size_t n = batch.rows();
  const uint64_t want = bound ? saturating_add(bound->first, bound->second) : UINT64_MAX;
  if (want == 0) return std::vector<uint32_t>{};
  // A computed later key is evaluated on every row (a row the cut drops may
  // be the one that fails), so it takes the whole sort.
  const bool later_computed =
      descs.size() > 1 && std::any_of(descs.begin() + 1, descs.end(),
                                      [](const auto& d) { return d.computed != nullptr; });
  if (descs.size() < 2 || want >= n || later_computed) {
    QF_ASSIGN_OR_RETURN(
        KeyTable keys,
        sort_key_columns(ctx, descs, batch, static_cast<size_t>(std::min<uint64_t>(want, n))));
    return select_top_k(keys, n, bound);
  }
  QF_ASSIGN_OR_RETURN(columns::GatheredColumn first,
                      key_codes(ctx, descs[0], key_ids(batch, descs[0])));
  const std::vector<uint32_t> rank =
      rank_dictionary(first.values, descs[0].ascending, static_cast<size_t>(want));
  std::vector<uint32_t> row_rank(n);
  for (size_t r = 0; r < n; ++r) row_rank[r] = rank[first.codes[r]];
  // The first key of the last row kept: a row ranked after it on that key
  // orders after every kept row, whatever its other keys.
  std::vector<uint32_t> sorted = row_rank;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(want - 1),
                   sorted.end());
  const uint32_t cut = sorted[want - 1];
  std::vector<uint32_t> candidates;
  for (size_t r = 0; r < n; ++r) {
    if (row_rank[r] <= cut) candidates.push_back(static_cast<uint32_t>(r));
  }
  // The first key's dictionary cut to the candidates' values, each then
  // some row's key.
  std::vector<columns::GatheredColumn> columns(descs.size());
  constexpr uint32_t kUnseen = UINT32_MAX;
  std::vector<uint32_t> recoded(first.values.size(), kUnseen);
  for (uint32_t r : candidates) {
    uint32_t& code = recoded[first.codes[r]];
    if (code == kUnseen) {
      code = static_cast<uint32_t>(columns[0].values.size());
      columns[0].values.push_back(std::move(first.values[first.codes[r]]));
    }
    columns[0].codes.push_back(code);
  }
  for (size_t k = 1; k < descs.size(); ++k) {
    std::vector<uint64_t> ids;
    ids.reserve(candidates.size());
    const std::vector<uint64_t>& column = key_ids(batch, descs[k]);
    for (uint32_t r : candidates) ids.push_back(column[r]);
    QF_ASSIGN_OR_RETURN(columns[k], key_codes(ctx, descs[k], ids));
  }
  const KeyTable keys = key_table(descs, columns, candidates.size(), static_cast<size_t>(want));
  // Candidates keep the batch's order, so ties still fall back to it.
  std::vector<uint32_t> order = select_top_k(keys, candidates.size(), bound);
  for (uint32_t& at : order) at = candidates[at];
  return order;
}

}  // namespace quilfen::vectorized
