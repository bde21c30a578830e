#include "histogram/histogram.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace quilfen::histogram {

namespace {

// Buckets and most common values of items already in ascending order.
// same(a, b) is value equality of two items; value(a) the summarised Value.
template <typename T, typename Same, typename ToValue>
Histogram summarise(const std::vector<T>& items, Same same, ToValue value) {
  Histogram h;
  size_t n = items.size();
  size_t b = std::min(n, kMaxBuckets);
  size_t w = n / b;
  for (size_t j = 0; j < b; ++j) {
    size_t begin = j * w;
    size_t end = j + 1 == b ? n : begin + w;
    HistogramBucket bucket;
    bucket.lower = value(items[begin]);
    bucket.upper = value(items[end - 1]);
    bucket.count = end - begin;
    bucket.distinct = 1;
    for (size_t i = begin + 1; i < end; ++i)
      if (!same(items[i - 1], items[i])) ++bucket.distinct;
    h.buckets.push_back(std::move(bucket));
  }
  h.total = n;
  h.min = value(items.front());
  h.max = value(items.back());

  // Runs of equal values, then the largest counts (stable: ties stay in
  // ascending value order).
  std::vector<std::pair<size_t, uint64_t>> runs;  // (first position, count)
  for (size_t i = 0; i < n; ++i) {
    if (!runs.empty() && same(items[runs.back().first], items[i])) {
      ++runs.back().second;
    } else {
      runs.emplace_back(i, 1);
    }
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (runs.size() > kMaxMostCommon) runs.resize(kMaxMostCommon);
  for (const auto& [pos, count] : runs) h.most_common.emplace_back(value(items[pos]), count);
  return h;
}

}  // namespace

std::optional<Histogram> build_histogram(const columns::TypedColumn& column) {
  using V = columns::TypedColumn::Variant;
  switch (column.variant()) {
    case V::Int: {
      const auto& d = *column.as_int();
      std::vector<int64_t> items;
      for (size_t r = 0; r < d.values.size(); ++r)
        if (d.present[r]) items.push_back(d.values[r]);
      if (items.empty()) return std::nullopt;
      std::sort(items.begin(), items.end());
      return summarise(
          items, [](int64_t a, int64_t b) { return a == b; },
          [](int64_t a) { return Value::integer(a); });
    }
    case V::Float: {
      const auto& d = *column.as_float();
      std::vector<double> items;
      for (size_t r = 0; r < d.values.size(); ++r)
        if (d.present[r] && !std::isnan(d.values[r])) items.push_back(d.values[r]);
      if (items.empty()) return std::nullopt;
      // Without NaN, < is a strict weak order (-0.0 and 0.0 are equivalent,
      // infinities go to the ends).
      std::sort(items.begin(), items.end());
      auto value = [](double x) { return std::isfinite(x) ? Value::real(x) : Value(); };
      auto same = [](double a, double b) {
        bool fa = std::isfinite(a), fb = std::isfinite(b);
        if (!fa || !fb) return !fa && !fb;  // two infinities are both null
        return a == b;
      };
      return summarise(items, same, value);
    }
    case V::Bool: {
      const auto& d = *column.as_bool();
      std::vector<uint8_t> items;
      for (uint8_t b : d.values)
        if (b != columns::kBoolNull) items.push_back(b);
      if (items.empty()) return std::nullopt;
      std::sort(items.begin(), items.end());
      return summarise(
          items, [](uint8_t a, uint8_t b) { return a == b; },
          [](uint8_t a) { return Value::boolean(a == 1); });
    }
    case V::Str: {
      const auto& d = *column.as_str();
      std::vector<uint32_t> items;
      for (uint32_t c : d.codes)
        if (c != columns::kNullCode) items.push_back(c);
      if (items.empty()) return std::nullopt;
      // Dictionary strings are distinct, so equal codes are equal strings.
      // Bytewise order is std::string_view's (char_traits<char>::compare
      // compares as unsigned char).
      std::sort(items.begin(), items.end(), [&d](uint32_t a, uint32_t b) {
        return d.dictionary[a].as_string() < d.dictionary[b].as_string();
      });
      return summarise(
          items, [](uint32_t a, uint32_t b) { return a == b; },
          [&d](uint32_t a) { return d.dictionary[a]; });
    }
    case V::Mixed: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace quilfen::histogram
