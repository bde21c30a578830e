// Sorting and top-k selection of values and keyed rows in ORDER BY order.
//
// Keys compare one at a time with sort_order (compare.h), a descending key
// reversing the answer; the first unequal key decides and items with equal
// keys keep their input order. sort_order is a total preorder, and ties are
// broken by input position, so the comparators handed to the standard
// algorithms are always valid strict weak orderings: no input can make a sort
// misbehave.
//
// The keyed helpers take a function that returns an item's keys as a
// std::span<const Value>; compute the keys once per item and store them with
// it rather than evaluating them inside that function.
//
// keep_first_sorted is the ORDER BY ... LIMIT kernel of both read pipelines:
// the row pipeline's bounded sorter runs it over rows with their keys, the
// column pipeline over row positions ranked by their keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "exec/expr/compare.h"
#include "json/value.h"

namespace quilfen::expr {

enum class SortDirection : uint8_t { Ascending, Descending };

// Compares two key tuples of equal length; directions[i] applies to key i
// (missing directions count as ascending). Never Incomparable.
Order compare_sort_keys(std::span<const Value> a, std::span<const Value> b,
                        std::span<const SortDirection> directions);

// Stable sort of plain values.
void stable_sort_values(std::vector<Value>& values,
                        SortDirection direction = SortDirection::Ascending);

// Keeps the first k values of the stable sorted order, sorted.
void top_k_values(std::vector<Value>& values, size_t k,
                  SortDirection direction = SortDirection::Ascending);

// Stable sort of items by their keys.
template <class T, class KeysOf>
void stable_sort_by_keys(std::vector<T>& items, KeysOf keys_of,
                         std::span<const SortDirection> directions) {
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return compare_sort_keys(keys_of(a), keys_of(b), directions) == Order::Less;
  });
}

// Replaces `items` by the first `keep` of them in the order of `less`,
// sorted. `less` must be a strict total order (no two items equivalent, as
// when ties fall back to the input position), so the result is the same
// whatever the selection does: a bounded heap kept in place at the front for
// a small keep, a selection otherwise. Items are moved, never copied.
template <class T, class Less>
void keep_first_sorted(std::vector<T>& items, size_t keep, Less less) {
  // Up to this many kept items a heap beats a selection over the whole input.
  constexpr size_t kHeapKeepLimit = 256;
  if (keep == 0) {
    items.clear();
    return;
  }
  if (keep >= items.size()) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  const auto kept_end = items.begin() + static_cast<std::ptrdiff_t>(keep);
  if (keep <= kHeapKeepLimit) {
    std::make_heap(items.begin(), kept_end, less);  // the worst kept item on top
    for (size_t i = keep; i < items.size(); ++i) {
      if (!less(items[i], items.front())) continue;
      std::pop_heap(items.begin(), kept_end, less);
      std::swap(items[keep - 1], items[i]);
      std::push_heap(items.begin(), kept_end, less);
    }
    items.erase(kept_end, items.end());
    std::sort_heap(items.begin(), items.end(), less);
    return;
  }
  std::nth_element(items.begin(), kept_end - 1, items.end(), less);
  items.erase(kept_end, items.end());
  std::sort(items.begin(), items.end(), less);
}

// Replaces items by the first k of their stable sorted order, sorted.
template <class T, class KeysOf>
void top_k_by_keys(std::vector<T>& items, size_t k, KeysOf keys_of,
                   std::span<const SortDirection> directions) {
  // Strict total order: keys, then input position.
  auto before = [&](size_t i, size_t j) {
    Order o = compare_sort_keys(keys_of(items[i]), keys_of(items[j]), directions);
    if (o != Order::Equal) return o == Order::Less;
    return i < j;
  };
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  keep_first_sorted(order, k, before);
  std::vector<T> kept;
  kept.reserve(order.size());
  for (size_t i : order) kept.push_back(std::move(items[i]));
  items = std::move(kept);
}

}  // namespace quilfen::expr
