/*
 * Estimates what fraction of a column's non-null rows a predicate matches, working from the
 * column's histogram. The two selectivity entry points go through on_node_set, which obtains a
 * read transaction, refreshes the existing node set and hands it to the matching fraction
 * function. An empty optional means that there is no estimate, while 0.0 is a real estimate of no
 * matching rows, so callers must keep the two apart.
 */
#include "histogram/selectivity.h"

#include <algorithm>

#include "base/try.h"
#include "columns/column_cache.h"
#include "columns/compare.h"
#include "graph/graph.h"

namespace quilfen::histogram {

using columns::compare_values;

namespace {

// Values that cannot be ordered against each other give false in both directions. Callers
// therefore test !le(a, b) rather than le(b, a), so that incomparable bounds are rejected too.
bool le(const Value& a, const Value& b) {
  auto c = compare_values(a, b);
  return c == std::partial_ordering::less || c == std::partial_ordering::equivalent;
}

// The share of a bucket inside [lo, hi].
double covered_share(const HistogramBucket& b, const std::optional<Value>& lo,
                     const std::optional<Value>& hi) {
  bool from_start = !lo || le(*lo, b.lower);
  bool to_end = !hi || le(b.upper, *hi);
  if (from_start && to_end) return 1.0;
  // Only numbers can be interpolated. A partly covered bucket of another kind, such as strings,
  // counts as half.
  if (!b.lower.is_number() || !b.upper.is_number()) return 0.5;
  double t = b.lower.number_as_double(), u = b.upper.number_as_double();
  // Two large integers can round to the same double, so the width is checked before it is used as
  // a divisor.
  if (u - t <= 0) return 1.0;
  double a = lo && lo->is_number() ? std::max(t, lo->number_as_double()) : t;
  double z = hi && hi->is_number() ? std::min(u, hi->number_as_double()) : u;
  if (z < a) return 0.0;
  // Assumes values spread evenly over the bucket. For a bucket from 10 to 20 and a range starting
  // at 15 with no upper bound, a is 15 and z is 20, giving 5 / 10 = 0.5.
  return (z - a) / (u - t);
}

}  // namespace

std::optional<double> eq_fraction(columns::ColumnSet& set, std::string_view name, const Value& v) {
  const Histogram* h = set.histogram(name);
  if (h == nullptr) return std::nullopt;
  // The most common values carry exact counts, so they are tried before the bucket average.
  for (const auto& [value, count] : h->most_common) {
    if (value == v) return static_cast<double>(count) / static_cast<double>(h->total);
  }
  if (h->total == 0 || h->buckets.empty()) return 0.0;
  for (const HistogramBucket& b : h->buckets) {
    if (!le(b.lower, v) || !le(v, b.upper)) continue;
    if (b.distinct == 0) return 0.0;
    // The average rows per distinct value of the first bucket whose bounds enclose v. With 40
    // rows, 8 distinct values and a total of 200, this is 40 / 8 / 200 = 0.025.
    return static_cast<double>(b.count) / static_cast<double>(b.distinct) /
           static_cast<double>(h->total);
  }
  // Reached when v lies outside the column's range, falls in a gap between two buckets or compares
  // with none of their bounds.
  return 0.0;
}

std::optional<double> range_fraction(columns::ColumnSet& set, std::string_view name,
                                     const std::optional<Value>& lo,
                                     const std::optional<Value>& hi) {
  const Histogram* h = set.histogram(name);
  if (h == nullptr) return std::nullopt;
  if (h->total == 0 || h->buckets.empty()) return 0.0;
  double rows = 0.0;
  for (const HistogramBucket& b : h->buckets) {
    // Skipped when the range lies wholly above or below it, or cannot be
    // compared with it.
    if (lo && !le(*lo, b.upper)) continue;
    if (hi && !le(b.lower, *hi)) continue;
    // A bucket of 30 rows that is half covered adds 15.
    rows += covered_share(b, lo, hi) * static_cast<double>(b.count);
  }
  return rows / static_cast<double>(h->total);
}

namespace {

template <typename Answer>
graph::Result<std::optional<double>> on_node_set(const graph::Graph& graph, const lmdb::Txn* txn,
                                                 Answer answer) {
  // Declared ahead of the view because read may point into it, so it has to live until the answer
  // has been computed.
  std::optional<lmdb::ReadTxn> own;
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* read, graph.store->read_in(txn, own));
  QF_ASSIGN_OR_RETURN(auto view, graph.node_columns->refresh_existing(*graph.store, *read));
  // Having no set is a successful result without an estimate; only a failed read or refresh
  // returns an error.
  if (!view) return std::optional<double>();
  return answer(*view.set());
}

}  // namespace

graph::Result<std::optional<double>> eq_selectivity(const graph::Graph& graph, const lmdb::Txn* txn,
                                                    std::string_view name, const Value& v) {
  return on_node_set(graph, txn,
                     [&](columns::ColumnSet& set) { return eq_fraction(set, name, v); });
}

graph::Result<std::optional<double>> range_selectivity(const graph::Graph& graph,
                                                       const lmdb::Txn* txn, std::string_view name,
                                                       const std::optional<Value>& lo,
                                                       const std::optional<Value>& hi) {
  return on_node_set(graph, txn,
                     [&](columns::ColumnSet& set) { return range_fraction(set, name, lo, hi); });
}

}  // namespace quilfen::histogram
