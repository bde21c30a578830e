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

// Replaces items by the first k of their stable sorted order, sorted. Runs in
// O(n log k) with a bounded heap of positions.
template <class T, class KeysOf>
void top_k_by_keys(std::vector<T>& items, size_t k, KeysOf keys_of,
                   std::span<const SortDirection> directions) {
  if (k == 0) {
    items.clear();
    return;
  }
  // Strict total order: keys, then input position.
  auto before = [&](size_t i, size_t j) {
    Order o = compare_sort_keys(keys_of(items[i]), keys_of(items[j]), directions);
    if (o != Order::Equal) return o == Order::Less;
    return i < j;
  };
  std::vector<size_t> heap;  // max-heap: the worst kept position on top
  heap.reserve(std::min(k, items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    if (heap.size() < k) {
      heap.push_back(i);
      std::push_heap(heap.begin(), heap.end(), before);
    } else if (before(i, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = i;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<T> kept;
  kept.reserve(heap.size());
  for (size_t i : heap) kept.push_back(std::move(items[i]));
  items = std::move(kept);
}

}  // namespace quilfen::expr
