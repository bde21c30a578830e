/*
 * Compares key tuples position by position, and sorts plain values through the keyed helpers by
 * viewing each value as a tuple of one key.
 */
#include "exec/expr/sort.h"

namespace quilfen::expr {

Order compare_sort_keys(std::span<const Value> a, std::span<const Value> b,
                        std::span<const SortDirection> directions) {
  // Keys past the shorter tuple are ignored, so tuples that agree up to there are Equal.
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    Order o = sort_order(a[i], b[i]);
    if (o == Order::Equal) continue;
    // Only unequal answers are reversed, so ties keep their input order in a descending sort too.
    if (i < directions.size() && directions[i] == SortDirection::Descending) {
      return o == Order::Less ? Order::Greater : Order::Less;
    }
    return o;
  }
  return Order::Equal;
}

namespace {

std::span<const Value> single_key(const Value& v) { return {&v, 1}; }

}  // namespace

void stable_sort_values(std::vector<Value>& values, SortDirection direction) {
  stable_sort_by_keys(values, single_key, std::span<const SortDirection>(&direction, 1));
}

void top_k_values(std::vector<Value>& values, size_t k, SortDirection direction) {
  top_k_by_keys(values, k, single_key, std::span<const SortDirection>(&direction, 1));
}

}  // namespace quilfen::expr
