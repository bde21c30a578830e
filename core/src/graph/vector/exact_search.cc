#include "graph/vector/exact_search.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/stats/stats.h"
#include "graph/vector/node_filter.h"

namespace quilfen::vector {

// The figures: on 20,000 vectors of 64 dimensions an HNSW search costs about
// 0.25 ms unfiltered and grows as the filter narrows (1.6 ms at 2,000
// admitted nodes, 8 ms at 200, 13 ms at 20), while the exact path costs
// about a microsecond per admitted node (an index or label read, the
// embedding read and the distance). Up to about a thousand nodes the exact
// path is as cheap as an unfiltered search; beyond that it pays only while
// the filter is selective, a few per cent of the index, and never past a
// few thousand nodes, where a filtered traversal is already cheap.
uint64_t exact_threshold(uint64_t embeddings) {
  const auto share = static_cast<uint64_t>(kExactShare * static_cast<double>(embeddings));
  return std::max(kExactFloor, std::min(share, kExactCap));
}

namespace {

// Labels beyond this many are not walked for an estimate without a label:
// the walk reads a counter and an index range per label, per search.
constexpr uint32_t kMaxLabelsWalked = 64;

// Whether every node carries a label: only then does the property index,
// which has entries for labelled nodes alone, list every node a property
// filter admits. The stored count of labelled nodes tells (as many as the
// nodes); in a database written before that count was kept it may fall
// short, and then one label holding every node tells too (no more nodes
// than the largest label holds, read up to kMaxLabelsWalked labels).
graph::Result<bool> every_node_labelled(const graph::GraphStore& store, const lmdb::Txn& txn) {
  QF_ASSIGN_OR_RETURN(uint64_t unlabelled, stats::unlabelled_at_least(store, txn));
  if (unlabelled == 0) return true;
  auto nodes = txn.entries(store.nodes);
  if (!nodes) return std::unexpected(graph::GraphError::storage(nodes.error()));
  QF_ASSIGN_OR_RETURN(uint64_t labels, store.read_counter(txn, "next_label_id"));
  if (labels > kMaxLabelsWalked) return false;
  uint64_t largest = 0;
  for (uint32_t label = 0; label < labels && largest < *nodes; ++label) {
    QF_ASSIGN_OR_RETURN(uint64_t count, stats::label_count(store, txn, label));
    largest = std::max(largest, count);
  }
  return largest >= *nodes;
}

}  // namespace

VectorResult<Admission> estimate_admission(const graph::GraphStore& store, const lmdb::Txn& txn,
                                           const VectorSearchOptions& options) {
  Admission a;
  auto stored = txn.entries(store.vectors);
  if (!stored) return std::unexpected(VectorError(graph::GraphError::storage(stored.error())));
  a.embeddings = *stored;
  a.estimate = a.embeddings;
  if (options.label) {
    QF_ASSIGN_OR_RETURN(uint64_t labelled, stats::label_count_by_name(store, txn, *options.label));
    a.estimate = std::min(a.estimate, labelled);
  } else if (options.properties.empty()) {
    return a;
  } else {
    QF_ASSIGN_OR_RETURN(bool labelled, every_node_labelled(store, txn));
    if (!labelled) return a;
  }
  const uint64_t threshold = exact_threshold(a.embeddings);
  // Each property gives the nodes indexed under its value; the smallest set
  // is the candidates.
  for (const auto& [key, wanted] : options.properties) {
    if (a.estimate <= threshold && !a.candidates) break;  // already small: no lookup needed
    const size_t limit = static_cast<size_t>(std::min(a.estimate, threshold));
    graph::Result<std::optional<std::vector<uint64_t>>> ids =
        options.label
            ? index::nodes_sharing_value_key(store, txn, *options.label, key, wanted, limit)
            : index::labelled_nodes_sharing_value_key(store, txn, key, wanted, limit,
                                                      kMaxLabelsWalked);
    if (!ids) return std::unexpected(VectorError(std::move(ids).error()));
    if (!*ids || (a.candidates && (*ids)->size() >= a.candidates->size())) continue;
    a.estimate = (*ids)->size();
    a.candidates = std::move(*ids);
  }
  if (a.candidates && options.properties.size() == 1) {
    const Value& wanted = options.properties.begin()->second;
    a.candidates_pass = wanted.is_string() || wanted.is_bool();
  }
  return a;
}

namespace {

struct Candidates {
  // nullopt: every stored embedding.
  std::optional<std::vector<uint64_t>> ids;
  // Each of `ids` passes the filter.
  bool pass = false;
};

// The ids to test: the lookup's candidates, else the label's nodes (which
// pass a filter of the label alone), else every stored embedding.
graph::Result<Candidates> candidate_ids(const graph::GraphStore& store, const lmdb::Txn& txn,
                                        const VectorSearchOptions& options,
                                        const Admission& admission) {
  if (admission.candidates) return Candidates{admission.candidates, admission.candidates_pass};
  if (!options.label) return Candidates{};
  QF_ASSIGN_OR_RETURN(auto ids, index::label_node_ids(store, txn, *options.label));
  return Candidates{std::move(ids), options.properties.empty()};
}

// Nearest first; a distance that is not a number goes last; ties by id.
bool nearer(const VectorHit& a, const VectorHit& b) {
  const bool an = std::isnan(a.distance), bn = std::isnan(b.distance);
  if (an != bn) return bn;
  if (!an && a.distance != b.distance) return a.distance < b.distance;
  return a.node < b.node;
}

}  // namespace

VectorResult<std::vector<VectorHit>> exact_search(const graph::GraphStore& store,
                                                  const lmdb::Txn& txn, VectorMetric metric,
                                                  std::span<const float> query,
                                                  const VectorSearchOptions& options,
                                                  const Admission& admission) {
  QF_ASSIGN_OR_RETURN(SearchFilter filter, SearchFilter::make(store, txn, options));
  std::vector<VectorHit> hits;
  QF_ASSIGN_OR_RETURN(Candidates ids, candidate_ids(store, txn, options, admission));
  const QueryDistance measure(metric, query);
  auto rank = [&](uint64_t id, std::string_view bytes) -> VectorResult<void> {
    if (!ids.pass) {
      QF_ASSIGN_OR_RETURN(bool ok, filter.accept(id));
      if (!ok) return {};
    }
    if (bytes.size() != query.size() * sizeof(float)) {
      // A malformed embedding fails to decode; another length mismatches.
      QF_ASSIGN_OR_RETURN(std::vector<float> v, decode_embedding(bytes));
      return std::unexpected(VectorError::dimension_mismatch(v.size(), query.size()));
    }
    hits.push_back(VectorHit{id, measure(bytes)});
    return {};
  };
  if (ids.ids) {
    for (size_t i = 0; i < ids.ids->size(); ++i) {
      QF_TRY(graph::check_interrupt_at(options.interrupt, i));
      const uint64_t id = (*ids.ids)[i];
      auto got = txn.get(store.vectors, graph::id_key(id));
      if (!got) return std::unexpected(VectorError(graph::GraphError::storage(got.error())));
      if (*got) QF_TRY(rank(id, **got));
    }
  } else {
    QF_ASSIGN_OR_RETURN(auto stored, scan_embeddings(store, txn, options.interrupt));
    for (size_t i = 0; i < stored.size(); ++i) {
      QF_TRY(graph::check_interrupt_at(options.interrupt, i));
      QF_TRY(rank(stored[i].first, stored[i].second));
    }
  }
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(options.k, hits.size()));
  std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end(),
                    nearer);
  hits.resize(keep);
  return hits;
}

}  // namespace quilfen::vector
