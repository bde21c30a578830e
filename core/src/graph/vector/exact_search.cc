#include "graph/vector/exact_search.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "base/try.h"
#include "graph/index/index.h"
#include "graph/keys.h"
#include "graph/stats/stats.h"
#include "graph/vector/admitted_set.h"
#include "graph/vector/embedding_matrix.h"
#include "graph/vector/node_filter.h"

namespace quilfen::vector {

// The figures, on 60,000 clustered vectors of 128 dimensions, k = 10, on a
// busy machine: the exact ranking costs about 30-35 ns a row once the
// state's searches keep the filter's candidates gathered in one block
// (AdmittedSets::candidate_rows; the first search of a state gathers them,
// at about 75 ns a row); the index walk, its filter tested in the admitted
// set, about 0.05-0.065 ms / s at a share s admitted, whether the filter is
// a label, a property value or both: a visit costs about one row of the
// ranking. The two break even near 15 % admitted (8,700 rows).
uint64_t exact_limit(uint64_t embeddings, uint64_t k, bool properties, double expansion) {
  const double n = static_cast<double>(embeddings);
  const double levels = std::log2(std::max(n, 2.0));
  const double visit = kVisitCost + (properties ? kPropertyTestCost : 0.0);
  const double wanted = static_cast<double>(k) + expansion;
  return static_cast<uint64_t>(std::sqrt(visit * wanted * n * levels));
}

bool exact_road(uint64_t admitted, uint64_t embeddings, uint64_t k, bool properties) {
  return admitted <= exact_limit(embeddings, k, properties);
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
// than the largest label holds, read up to kMaxLabelsWalked labels). Such
// a label, when there is one, lists them all by itself: its entries are
// read instead of every label's.
struct Labelling {
  bool every_node = false;
  std::optional<uint32_t> common;  // a label every node carries
};

graph::Result<Labelling> labelling(const graph::GraphStore& store, const lmdb::Txn& txn) {
  QF_ASSIGN_OR_RETURN(uint64_t unlabelled, stats::unlabelled_at_least(store, txn));
  Labelling out{unlabelled == 0, std::nullopt};
  auto nodes = txn.entries(store.nodes);
  if (!nodes) return std::unexpected(graph::GraphError::storage(nodes.error()));
  QF_ASSIGN_OR_RETURN(uint64_t labels, store.read_counter(txn, "next_label_id"));
  if (labels > kMaxLabelsWalked) return out;
  for (uint32_t label = 0; label < labels; ++label) {
    QF_ASSIGN_OR_RETURN(uint64_t count, stats::label_count(store, txn, label));
    if (count < *nodes) continue;
    out.every_node = true;
    out.common = label;
    break;
  }
  return out;
}

}  // namespace

VectorResult<Admission> estimate_admission(const graph::GraphStore& store, const lmdb::Txn& txn,
                                           const VectorSearchOptions& options) {
  Admission a;
  a.properties = !options.properties.empty();
  // Without a label in the filter: a label every node carries, if any.
  std::optional<std::string> common;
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
    QF_ASSIGN_OR_RETURN(Labelling labelled, labelling(store, txn));
    if (!labelled.every_node) return a;
    if (labelled.common) {
      QF_ASSIGN_OR_RETURN(common, store.name_for_id(txn, "label:", *labelled.common));
    }
  }
  const uint64_t threshold = exact_limit(a.embeddings, options.k, a.properties);
  // Each property gives the nodes indexed under its value; the smallest set
  // is the candidates.
  for (const auto& [key, wanted] : options.properties) {
    if (a.estimate <= threshold && !a.candidates) break;  // already small: no lookup needed
    const size_t limit = static_cast<size_t>(std::min(a.estimate, threshold));
    const std::optional<std::string>& label = options.label ? options.label : common;
    graph::Result<std::optional<std::vector<uint64_t>>> ids =
        label ? index::nodes_sharing_value_key(store, txn, *label, key, wanted, limit)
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

// A candidate whose key lies at most this many ids past the cursor's is
// reached by stepping; a farther one by a seek, which LMDB answers within
// the cursor's page when the key is there and from the root otherwise.
constexpr uint64_t kStepReach = 24;
// Rows read before they are measured: their bytes stay in the map, so a
// batch is a list of pointers, and measuring it runs without cursor calls
// in between.
constexpr size_t kBatch = 256;

// Reads the stored embeddings of `ids` (ascending; every stored one when
// nullopt) with one cursor in key order, batch by batch, and hands each
// batch of (id, bytes) to `take`.
class EmbeddingReader {
 public:
  using Row = std::pair<uint64_t, std::string_view>;

  static graph::Result<EmbeddingReader> open(const graph::GraphStore& store, const lmdb::Txn& txn) {
    auto cur = lmdb::Cursor::open(txn, store.vectors);
    if (!cur) return graph::storage_failure(cur.error());
    return EmbeddingReader(std::move(*cur));
  }

  template <typename Take>
  graph::Result<void> read(const std::optional<std::vector<uint64_t>>& ids,
                           base::Interrupt* interrupt, Take take) {
    std::vector<Row> batch;
    batch.reserve(kBatch);
    auto flush = [&]() -> graph::Result<void> {
      QF_TRY(take(std::span<const Row>(batch), nullptr));
      batch.clear();
      return {};
    };
    uint64_t read = 0;
    if (!ids) {
      for (auto e = cur_.first();; e = cur_.next()) {
        QF_ASSIGN_OR_RETURN(std::optional<Row> row, entry(e));
        if (!row) break;
        QF_TRY(graph::check_interrupt_at(interrupt, read++));
        batch.push_back(*row);
        if (batch.size() == kBatch) QF_TRY(flush());
      }
      return flush();
    }
    std::optional<Row> at;  // where the cursor stands
    for (uint64_t id : *ids) {
      QF_TRY(graph::check_interrupt_at(interrupt, read++));
      if (!at || at->first + kStepReach < id) {
        QF_ASSIGN_OR_RETURN(at, entry(cur_.set_range(graph::id_key(id))));
      }
      while (at && at->first < id) {
        QF_ASSIGN_OR_RETURN(at, entry(cur_.next()));
      }
      if (!at) break;  // past the last embedding: no later id has one
      if (at->first != id) continue;
      batch.push_back(*at);
      if (batch.size() == kBatch) QF_TRY(flush());
    }
    return flush();
  }

 private:
  explicit EmbeddingReader(lmdb::Cursor cur) : cur_(std::move(cur)) {}

  static graph::Result<std::optional<Row>> entry(
      const lmdb::Result<std::optional<lmdb::Cursor::Entry>>& e) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) return std::nullopt;
    std::string_view key = (*e)->first;
    if (key.size() < 8)
      return std::unexpected(graph::GraphError::decode("vector key shorter than 8 bytes"));
    return Row{graph::get_be64(key.data()), (*e)->second};
  }

  lmdb::Cursor cur_;
};

// Reads the rows of `ids` (ascending; every row when nullopt) from a
// matrix, and those of its changed nodes from the transaction, batch by
// batch, handing each batch of (id, bytes) with the rows' sums of squares
// to `take`.
class MatrixReader {
 public:
  using Row = EmbeddingReader::Row;

  MatrixReader(const graph::GraphStore& store, const lmdb::Txn& txn, const MatrixView& view)
      : store_(store), txn_(txn), view_(view), matrix_(*view.matrix) {}

  template <typename Take>
  graph::Result<void> read(const std::optional<std::vector<uint64_t>>& ids,
                           base::Interrupt* interrupt, Take take) {
    std::vector<Row> batch;
    std::vector<double> squares;
    batch.reserve(kBatch);
    squares.reserve(kBatch);
    auto push = [&](uint64_t id, std::string_view bytes, double square) -> graph::Result<void> {
      batch.emplace_back(id, bytes);
      squares.push_back(square);
      if (batch.size() < kBatch) return {};
      QF_TRY(take(std::span<const Row>(batch), squares.data()));
      batch.clear();
      squares.clear();
      return {};
    };
    // A changed node's row comes from the transaction (none: removed).
    auto stored = [&](uint64_t id) -> graph::Result<void> {
      auto got = txn_.get(store_.vectors, graph::id_key(id));
      if (!got) return graph::storage_failure(got.error());
      if (!*got) return {};
      const std::string_view bytes = **got;
      return push(id, bytes, QueryDistance::square_sum(bytes.data(), bytes.size() / sizeof(float)));
    };
    const std::vector<uint64_t>& changed = view_.changed;
    auto is_changed = [&](uint64_t id) {
      return !changed.empty() && std::binary_search(changed.begin(), changed.end(), id);
    };
    if (!ids) {
      for (size_t r = 0; r < matrix_.rows(); ++r) {
        QF_TRY(graph::check_interrupt_at(interrupt, r));
        if (is_changed(matrix_.id(r))) continue;
        QF_TRY(push(matrix_.id(r), matrix_.row(r), *matrix_.square(r)));
      }
      for (uint64_t id : changed) QF_TRY(stored(id));
    } else {
      for (size_t i = 0; i < ids->size(); ++i) {
        QF_TRY(graph::check_interrupt_at(interrupt, i));
        const uint64_t id = (*ids)[i];
        if (is_changed(id)) {
          QF_TRY(stored(id));
          continue;
        }
        const size_t r = matrix_.find(id);
        if (r != EmbeddingMatrix::npos) QF_TRY(push(id, matrix_.row(r), *matrix_.square(r)));
      }
    }
    if (!batch.empty()) QF_TRY(take(std::span<const Row>(batch), squares.data()));
    return {};
  }

 private:
  const graph::GraphStore& store_;
  const lmdb::Txn& txn_;
  const MatrixView& view_;
  const EmbeddingMatrix& matrix_;
};

// The first `k` of `hits` in the order of `nearer` that `admit` accepts,
// testing them in that order: the hits are sorted a growing stretch at a
// time, so a filter that passes most of them is asked about little more
// than k nodes.
template <typename Admit>
VectorResult<std::vector<VectorHit>> nearest_admitted(std::vector<VectorHit>& hits, uint64_t k,
                                                      base::Interrupt* interrupt, Admit admit) {
  std::vector<VectorHit> out;
  size_t done = 0;
  size_t stretch = static_cast<size_t>(std::min<uint64_t>(k, hits.size()));
  stretch = std::max<size_t>(stretch, 1);
  while (out.size() < k && done < hits.size()) {
    const size_t end = std::min(hits.size(), done + stretch);
    const auto first = hits.begin() + static_cast<std::ptrdiff_t>(done);
    std::partial_sort(first, hits.begin() + static_cast<std::ptrdiff_t>(end), hits.end(), nearer);
    for (size_t i = done; i < end && out.size() < k; ++i) {
      QF_TRY(graph::check_interrupt_at(interrupt, i));
      QF_ASSIGN_OR_RETURN(bool ok, admit(hits[i].node));
      if (ok) out.push_back(hits[i]);
    }
    done = end;
    stretch *= 2;
  }
  return out;
}

// Every row of a gathered block measured, in the block's (id) order, a
// batch at a time: the rows lie side by side, so a batch is a run of
// memory the processor streams.
graph::Result<std::vector<VectorHit>> measured_block(const SampleRows& block,
                                                     const QueryDistance& measure,
                                                     base::Interrupt* interrupt) {
  const size_t n = block.ids.size();
  const size_t row_bytes = block.dimensions * sizeof(float);
  std::vector<VectorHit> hits(n);
  std::vector<const char*> rows(std::min(n, kBatch));
  std::vector<float> distances(rows.size());
  // Asked before the first row too: a block filtered down to nothing still
  // hears a stop, as a walk over its candidates would.
  QF_TRY(graph::check_interrupt(interrupt));
  for (size_t first = 0; first < n; first += kBatch) {
    QF_TRY(graph::check_interrupt_at(interrupt, first));
    const size_t count = std::min(kBatch, n - first);
    for (size_t i = 0; i < count; ++i) rows[i] = block.bytes.data() + (first + i) * row_bytes;
    measure.measure(std::span<const char* const>(rows.data(), count), distances.data(),
                    block.squares.data() + first);
    for (size_t i = 0; i < count; ++i)
      hits[first + i] = VectorHit{block.ids[first + i], distances[i]};
  }
  return hits;
}

}  // namespace

VectorResult<std::vector<VectorHit>> exact_search(
    const graph::GraphStore& store, const lmdb::Txn& txn, VectorMetric metric,
    std::span<const float> query, const VectorSearchOptions& options, const Admission& admission,
    const MatrixView* view, const SampleRows* gathered, uint64_t* tests) {
  QF_ASSIGN_OR_RETURN(SearchFilter filter, SearchFilter::make(store, txn, options));
  // Each asked node counts as a test of storage unless every node passes.
  auto admit = [&](bool pass) {
    return [&filter, tests, pass](uint64_t id) -> graph::Result<bool> {
      if (pass) return true;
      if (tests) ++*tests;
      return filter.accept(id);
    };
  };
  const QueryDistance measure(metric, query);
  if (gathered && gathered->dimensions == query.size()) {
    QF_ASSIGN_OR_RETURN(std::vector<VectorHit> hits,
                        measured_block(*gathered, measure, options.interrupt));
    return nearest_admitted(hits, options.k, options.interrupt, admit(gathered->pass));
  }
  QF_ASSIGN_OR_RETURN(Candidates ids, candidate_ids(store, txn, options, admission));
  const size_t length = query.size() * sizeof(float);
  // Every candidate is measured; the filter is asked only afterwards, in
  // distance order, of as many as it takes (each answer is a read of the
  // node). Embeddings of another length are set aside: one the filter
  // admits is an error, as it would be met by measuring it.
  std::vector<VectorHit> hits;
  if (ids.ids) hits.reserve(ids.ids->size());
  std::vector<std::pair<uint64_t, std::string>> misfits;
  std::vector<const char*> rows;
  std::vector<double> row_squares;
  std::vector<float> distances;
  auto take = [&](std::span<const EmbeddingReader::Row> batch,
                  const double* squares) -> graph::Result<void> {
    rows.clear();
    row_squares.clear();
    const size_t first = hits.size();
    // The rows lie scattered (in the map's pages, or in the matrix): ask
    // for their lines before the distances need them.
    for (const auto& row : batch) {
      for (size_t at = 0; at < row.second.size(); at += 64)
        __builtin_prefetch(row.second.data() + at);
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const auto& [id, bytes] = batch[i];
      if (bytes.size() != length) {
        misfits.emplace_back(id, std::string(bytes));
        continue;
      }
      rows.push_back(bytes.data());
      if (squares) row_squares.push_back(squares[i]);
      hits.push_back(VectorHit{id, 0});
    }
    distances.resize(rows.size());
    measure.measure(rows, distances.data(), squares ? row_squares.data() : nullptr);
    for (size_t i = 0; i < rows.size(); ++i) hits[first + i].distance = distances[i];
    return {};
  };
  // A matrix of the query's length serves; one of another length holds
  // only rows that do not fit, which storage tells as well.
  if (view && view->matrix->dimensions() == query.size()) {
    MatrixReader reader(store, txn, *view);
    QF_TRY(reader.read(ids.ids, options.interrupt, take));
  } else {
    QF_ASSIGN_OR_RETURN(EmbeddingReader reader, EmbeddingReader::open(store, txn));
    QF_TRY(reader.read(ids.ids, options.interrupt, take));
  }
  for (const auto& [id, bytes] : misfits) {
    if (!ids.pass) {
      QF_ASSIGN_OR_RETURN(bool ok, filter.accept(id));
      if (!ok) continue;
    }
    // A malformed embedding fails to decode; another length mismatches.
    QF_ASSIGN_OR_RETURN(std::vector<float> v, decode_embedding(bytes));
    return std::unexpected(VectorError::dimension_mismatch(v.size(), query.size()));
  }
  return nearest_admitted(hits, options.k, options.interrupt, admit(ids.pass));
}

}  // namespace quilfen::vector
