/*
 * Measures the sampled nodes that are not already hits against the query in one batch, and reports
 * whether one beats the k-th hit.
 */
#include "graph/vector/walk_check.h"

#include <algorithm>

namespace quilfen::vector {

bool walk_missed(const SampleRows& sample, VectorMetric metric, std::span<const float> query,
                 const std::vector<VectorHit>& hits, uint64_t k) {
  // Too few hits leave no k-th distance to compare with, so the answer is false.
  if (k == 0 || hits.size() < k || sample.dimensions != query.size()) return false;
  const float kth = hits[static_cast<size_t>(k - 1)].distance;
  std::vector<uint64_t> found;
  found.reserve(hits.size());
  for (const VectorHit& h : hits) found.push_back(h.node);
  std::sort(found.begin(), found.end());
  const size_t row_bytes = sample.dimensions * sizeof(float);
  std::vector<const char*> rows;
  std::vector<double> squares;
  rows.reserve(sample.ids.size());
  squares.reserve(sample.ids.size());
  for (size_t i = 0; i < sample.ids.size(); ++i) {
    if (std::binary_search(found.begin(), found.end(), sample.ids[i])) continue;
    // Row i starts at i * row_bytes; rows and squares must stay parallel.
    rows.push_back(sample.bytes.data() + i * row_bytes);
    squares.push_back(sample.squares[i]);
  }
  std::vector<float> distances(rows.size());
  QueryDistance(metric, query).measure(rows, distances.data(), squares.data());
  // A tie is no miss: with k-th distance 0.4, 0.3 counts but 0.4 does not.
  return std::any_of(distances.begin(), distances.end(), [&](float d) { return d < kth; });
}

}  // namespace quilfen::vector
