#include "graph/vector/walk_check.h"

#include <algorithm>

namespace quilfen::vector {

bool walk_missed(const AdmittedSet& admitted, const MatrixView& view, VectorMetric metric,
                 std::span<const float> query, const std::vector<VectorHit>& hits, uint64_t k) {
  if (k == 0 || hits.size() < k) return false;
  const EmbeddingMatrix& matrix = *view.matrix;
  if (matrix.dimensions() != query.size()) return false;
  const float kth = hits[static_cast<size_t>(k - 1)].distance;
  std::vector<uint64_t> found;
  found.reserve(hits.size());
  for (const VectorHit& h : hits) found.push_back(h.node);
  std::sort(found.begin(), found.end());
  std::vector<const char*> rows;
  std::vector<double> squares;
  rows.reserve(AdmittedSet::kSample);
  squares.reserve(AdmittedSet::kSample);
  for (uint64_t id : admitted.sample()) {
    if (std::binary_search(found.begin(), found.end(), id)) continue;
    if (std::binary_search(view.changed.begin(), view.changed.end(), id)) continue;
    const size_t r = matrix.find(id);
    if (r == EmbeddingMatrix::npos) continue;
    rows.push_back(matrix.row(r).data());
    squares.push_back(*matrix.square(r));
  }
  for (const char* row : rows) __builtin_prefetch(row);
  std::vector<float> distances(rows.size());
  QueryDistance(metric, query).measure(rows, distances.data(), squares.data());
  return std::any_of(distances.begin(), distances.end(), [&](float d) { return d < kth; });
}

}  // namespace quilfen::vector
