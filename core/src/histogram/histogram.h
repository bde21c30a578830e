// Histogram: a summary of one typed property column for the optimizer.
//
// Lowest and highest value, up to 10 equal-height buckets over the sorted
// non-null values (contiguous slices, the last one taking the remainder)
// and up to 8 most common values by descending count (ties in ascending
// value order). Int, Float, Bool and Str columns have one; a Mixed column,
// or one without a non-null value, has none.
//
// Sorting is done on the typed rows with a total order of their own kind,
// so no input can break the sort: NaN rows are skipped, and infinities
// (which stored data cannot produce) sort to their own end and are then
// summarised as null values, which compare with nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "columns/typed_column.h"
#include "json/value.h"

namespace quilfen::histogram {

inline constexpr size_t kMaxBuckets = 10;
inline constexpr size_t kMaxMostCommon = 8;

struct HistogramBucket {
  Value lower;
  Value upper;
  uint64_t distinct = 0;
  uint64_t count = 0;
};

struct Histogram {
  std::vector<HistogramBucket> buckets;
  uint64_t total = 0;
  std::vector<std::pair<Value, uint64_t>> most_common;
  Value min;
  Value max;
};

// The histogram of a column, or nullopt when it has none.
std::optional<Histogram> build_histogram(const columns::TypedColumn& column);

}  // namespace quilfen::histogram
