#include "graph/vector/vector_index.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/try.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "graph/write.h"

namespace quilfen::vector {

namespace {

constexpr size_t kInitialRoom = 64;

// Keeps builds from bringing back removed vectors. A build scans storage
// without any lock; a removal that finishes during the scan may or may not
// be seen by it. So while a build runs, every finished removal is logged
// with its sequence number, and the build, when it installs its index,
// first removes from it the ids removed since its scan began. The mutex is
// held only for these short steps, never while scanning or writing.
class VectorGate {
 public:
  // Starts a build: the sequence number its scan follows.
  uint64_t begin_build() {
    std::lock_guard l(mutex_);
    ++builders_;
    return removals_;
  }
  // Ends a build that installs nothing.
  void abandon_build() {
    std::lock_guard l(mutex_);
    end_build_locked();
  }
  // Counts a removal whose storage delete has committed; returns the index
  // cached at that moment, from which the caller removes the id.
  std::shared_ptr<VectorIndex> note_removal(const graph::Graph& graph, uint64_t id) {
    std::lock_guard l(mutex_);
    ++removals_;
    if (builders_ > 0) log_.emplace_back(removals_, id);
    return VectorIndex::cached(graph);
  }
  // Ends a build begun at `seen`: installs its index after removing what was
  // removed since, and returns it. With `replace` false an index already
  // cached is kept and returned instead.
  VectorResult<std::shared_ptr<VectorIndex>> install(const graph::Graph& graph, uint64_t seen,
                                                     std::shared_ptr<VectorIndex> index,
                                                     bool replace) {
    std::lock_guard l(mutex_);
    struct End {
      VectorGate& gate;
      ~End() { gate.end_build_locked(); }
    } end{*this};
    if (!replace) {
      if (auto present = VectorIndex::cached(graph)) return present;
    }
    for (const auto& [sequence, id] : log_) {
      if (sequence > seen) QF_TRY(index->remove(id));
    }
    graph.extensions->put(index);
    return index;
  }

 private:
  void end_build_locked() {
    if (--builders_ == 0) log_.clear();
  }

  std::mutex mutex_;
  uint64_t removals_ = 0;
  uint64_t builders_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> log_;  // (sequence, node id)
};

// A build begun on the gate; abandoned unless installed.
class BuildTicket {
 public:
  explicit BuildTicket(VectorGate& gate) : gate_(gate), seen_(gate.begin_build()) {}
  ~BuildTicket() {
    if (!done_) gate_.abandon_build();
  }
  BuildTicket(const BuildTicket&) = delete;
  BuildTicket& operator=(const BuildTicket&) = delete;
  VectorResult<std::shared_ptr<VectorIndex>> install(const graph::Graph& graph,
                                                     std::shared_ptr<VectorIndex> index,
                                                     bool replace) {
    done_ = true;
    return gate_.install(graph, seen_, std::move(index), replace);
  }

 private:
  VectorGate& gate_;
  uint64_t seen_;
  bool done_ = false;
};

VectorGate& gate_of(const graph::Graph& graph) {
  return *graph.extensions->get_or_put(std::make_shared<VectorGate>());
}

MetricKind native_metric(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine: return MetricKind::Cosine;
    case VectorMetric::L2: return MetricKind::L2Squared;
    case VectorMetric::Dot: return MetricKind::InnerProduct;
  }
  return MetricKind::Cosine;
}

ScalarKind native_scalar(VectorQuantization q) {
  switch (q) {
    case VectorQuantization::Float32: return ScalarKind::Float32;
    case VectorQuantization::Float16: return ScalarKind::Float16;
    case VectorQuantization::Int8: return ScalarKind::Int8;
  }
  return ScalarKind::Float32;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

VectorError library(std::string message) { return VectorError::library(std::move(message)); }

// Whether the node's record exists; a record that does not decode is a
// storage error.
graph::Result<bool> node_exists(const graph::GraphStore& store, const lmdb::Txn& txn, uint64_t id) {
  auto got = txn.get(store.nodes, graph::id_key(id));
  if (!got) return graph::storage_failure(got.error());
  if (!*got) return false;
  QF_TRY(graph::NodeRecord::deserialize(**got));
  return true;
}

// The label and property test of a filtered search, over one transaction.
class NodeFilter {
 public:
  // `label_wanted` with no label id: an unknown label, which no node carries.
  NodeFilter(const graph::GraphStore& store, const lmdb::Txn& txn, bool label_wanted,
             std::optional<uint32_t> label, const VectorSearchOptions& options)
      : store_(store),
        txn_(txn),
        label_wanted_(label_wanted),
        label_(label),
        properties_(options.properties),
        equals_(options.property_equals) {}

  bool accept(uint64_t id) noexcept {
    if (error_) return false;
    try {
      auto ok = check(id);
      if (ok) return *ok;
      error_.emplace(std::move(ok.error()));
    } catch (...) {
      error_.emplace(graph::GraphError::internal("vector filter failed"));
    }
    return false;
  }
  std::optional<graph::GraphError>& error() { return error_; }

 private:
  graph::Result<bool> check(uint64_t id) {
    if (label_wanted_ && !label_) return false;
    if (label_) {
      auto got = txn_.get(store_.label_idx, graph::label_idx_key(*label_, id));
      if (!got) return graph::storage_failure(got.error());
      if (!*got) return false;
    }
    if (properties_.empty()) return true;
    auto got = txn_.get(store_.nodes, graph::id_key(id));
    if (!got) return graph::storage_failure(got.error());
    if (!*got) return false;
    QF_ASSIGN_OR_RETURN(graph::NodeRecord record, graph::NodeRecord::deserialize(**got));
    QF_ASSIGN_OR_RETURN(Value props, graph::decode_props(record.props));
    for (const auto& [key, wanted] : properties_) {
      const Value* have = props.find(key);
      if (have == nullptr || have->is_null()) return false;
      if (!(equals_ ? equals_(*have, wanted) : *have == wanted)) return false;
    }
    return true;
  }

  const graph::GraphStore& store_;
  const lmdb::Txn& txn_;
  bool label_wanted_;
  std::optional<uint32_t> label_;
  const ValueMap& properties_;
  bool (*equals_)(const Value&, const Value&);
  std::optional<graph::GraphError> error_;
};

}  // namespace

size_t VectorIndex::size() const {
  std::shared_lock l(lock_);
  return native_ ? native_->size() : 0;
}

size_t VectorIndex::capacity() const {
  std::shared_lock l(lock_);
  return native_ ? native_->capacity() : 0;
}

namespace {

// What no index accepts, whatever its state: an empty vector, the key the
// library reserves.
std::optional<VectorError> refused(uint64_t id, std::span<const float> v) {
  if (v.empty()) return library("embedding must not be empty");
  if (id == kReservedKey)
    return library("node id " + std::to_string(id) +
                   " is reserved by the vector index and cannot hold an embedding");
  return std::nullopt;
}

// Threads for a build: one per processor, within the index's contexts.
size_t build_threads(const NativeIndex& native) {
  size_t n = std::thread::hardware_concurrency();
  return std::clamp<size_t>(n, 1, native.contexts());
}

}  // namespace

VectorResult<void> VectorIndex::add(uint64_t id, std::span<const float> v) {
  if (auto no = refused(id, v)) return std::unexpected(std::move(*no));
  std::unique_lock l(lock_);
  if (!native_) {
    auto made = NativeIndex::create(v.size(), native_metric(options_.metric),
                                    native_scalar(options_.quantization));
    if (!made) return std::unexpected(library(made.error()));
    if (auto r = (*made)->reserve(kInitialRoom); !r) return std::unexpected(library(r.error()));
    if (auto r = (*made)->add(id, v); !r) return std::unexpected(library(r.error()));
    native_ = std::move(*made);
    dimensions_ = v.size();
    return {};
  }
  if (v.size() != dimensions_)
    return std::unexpected(VectorError::dimension_mismatch(dimensions_, v.size()));
  auto present = native_->contains(id);
  if (!present) return std::unexpected(library(present.error()));
  if (*present) {
    if (auto r = native_->remove(id); !r) return std::unexpected(library(r.error()));
  }
  if (native_->size() >= native_->capacity()) {
    size_t room = std::max(native_->capacity() * 2, kInitialRoom);
    if (auto r = native_->reserve(room); !r) return std::unexpected(library(r.error()));
  }
  if (auto r = native_->add(id, v); !r) return std::unexpected(library(r.error()));
  return {};
}

VectorResult<void> VectorIndex::grow_to(size_t n) {
  std::unique_lock l(lock_);
  if (!native_ || native_->capacity() >= n) return {};
  size_t room = std::max(native_->capacity(), kInitialRoom);
  while (room < n) room *= 2;
  if (auto r = native_->reserve(room); !r) return std::unexpected(library(r.error()));
  return {};
}

VectorResult<void> VectorIndex::add_new(std::span<const uint64_t> ids,
                                        std::span<const std::vector<float>> vectors) {
  std::unique_lock l(lock_);
  if (!native_) return std::unexpected(library("no native index to add to"));
  if (auto r = native_->add_batch(ids, vectors, build_threads(*native_)); !r)
    return std::unexpected(library(r.error()));
  return {};
}

VectorResult<void> VectorIndex::remove(uint64_t id) {
  std::unique_lock l(lock_);
  if (!native_) return {};
  auto present = native_->contains(id);
  if (!present) return std::unexpected(library(present.error()));
  if (!*present) return {};
  if (auto r = native_->remove(id); !r) return std::unexpected(library(r.error()));
  return {};
}

VectorResult<std::shared_ptr<VectorIndex>> VectorIndex::load_all(const graph::GraphStore& store,
                                                                 const lmdb::Txn* txn,
                                                                 VectorIndexOptions options) {
  auto index = std::make_shared<VectorIndex>(options);
  QF_ASSIGN_OR_RETURN(auto stored, txn ? scan_embeddings(store, *txn) : scan_embeddings(store));
  if (stored.empty()) return index;
  // Every vector is checked in node-id order first, so a build fails on the
  // same embedding as adding them one by one would.
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  ids.reserve(stored.size());
  vectors.reserve(stored.size());
  for (auto& [id, bytes] : stored) {
    QF_ASSIGN_OR_RETURN(std::vector<float> v, decode_embedding(bytes));
    std::string().swap(bytes);
    if (auto no = refused(id, v)) return std::unexpected(std::move(*no));
    if (!vectors.empty() && v.size() != vectors.front().size())
      return std::unexpected(VectorError::dimension_mismatch(vectors.front().size(), v.size()));
    ids.push_back(id);
    vectors.push_back(std::move(v));
  }
  QF_TRY(index->add(ids.front(), vectors.front()));
  QF_TRY(index->grow_to(ids.size()));
  QF_TRY(index->add_new(std::span(ids).subspan(1), std::span(vectors).subspan(1)));
  return index;
}

std::shared_ptr<VectorIndex> VectorIndex::cached(const graph::Graph& graph) {
  return graph.extensions->get<VectorIndex>();
}

VectorResult<std::shared_ptr<VectorIndex>> VectorIndex::get_or_build(const graph::Graph& graph,
                                                                     const lmdb::Txn* txn) {
  if (auto index = cached(graph)) return index;
  BuildTicket ticket(gate_of(graph));
  QF_ASSIGN_OR_RETURN(auto config,
                      txn ? read_config(*graph.store, *txn) : read_config(*graph.store));
  QF_ASSIGN_OR_RETURN(auto index,
                      load_all(*graph.store, txn, config.value_or(VectorIndexOptions{})));
  // Two builders may race; the first to install wins and both use its index.
  return ticket.install(graph, std::move(index), false);
}

// Search:
//  1. empty index (no native index or none live): VectorError::Empty;
//  2. the re-score factor is the option's, else 2 for quantized indexes
//     and 1 for float32; with a factor of 2 or more k x factor candidates
//     are fetched (saturating), else k;
//  3. a label or a property filter makes a filtered search: the filter runs
//     inside the graph traversal; otherwise a plain search drops hits whose
//     node record is gone and doubles its fetch until it has enough
//     candidates or the index has no more;
//  4. with a factor of 2 or more the candidates get their exact distance
//     on the stored floats (a candidate without stored bytes keeps the
//     approximate one) and are sorted by it, stably;
//  5. the first k are the answer.
VectorResult<std::vector<VectorHit>> VectorIndex::search(const graph::Graph& graph,
                                                         const lmdb::Txn* txn,
                                                         std::span<const float> query,
                                                         const VectorSearchOptions& options) const {
  {
    std::shared_lock l(lock_);
    if (!native_ || native_->size() == 0) return std::unexpected(VectorError::empty());
  }
  const bool quantized = options_.quantization != VectorQuantization::Float32;
  const uint64_t factor = options.rescore_factor.value_or(quantized ? 2 : 1);
  const uint64_t wanted = factor < 2 ? options.k : saturating_mul(options.k, factor);
  const bool filtered = options.label.has_value() || !options.properties.empty();
  const graph::GraphStore& store = *graph.store;

  return in_read_txn<std::vector<VectorHit>>(
      store, txn, [&](const lmdb::Txn& t) -> VectorResult<std::vector<VectorHit>> {
        QF_ASSIGN_OR_RETURN(std::vector<VectorHit> hits,
                            filtered ? filtered_candidates(graph, t, query, wanted, options)
                                     : plain_candidates(graph, t, query, wanted));
        if (factor >= 2 && !hits.empty()) {
          for (VectorHit& h : hits) {
            QF_ASSIGN_OR_RETURN(auto bytes, read_embedding_bytes(store, t, h.node));
            if (!bytes) continue;
            QF_ASSIGN_OR_RETURN(std::vector<float> stored, decode_embedding(*bytes));
            h.distance = exact_distance(options_.metric, query, stored);
          }
          // Not-a-number distances go last, in candidate order, so the
          // comparison stays a strict weak order.
          std::stable_sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
            if (std::isnan(a.distance)) return false;
            return std::isnan(b.distance) || a.distance < b.distance;
          });
        }
        if (hits.size() > options.k) hits.resize(options.k);
        return hits;
      });
}

VectorResult<std::vector<VectorHit>> VectorIndex::filtered_candidates(
    const graph::Graph& graph, const lmdb::Txn& txn, std::span<const float> query, uint64_t wanted,
    const VectorSearchOptions& options) const {
  const graph::GraphStore& store = *graph.store;
  std::optional<uint32_t> label_id;
  if (options.label) {
    QF_ASSIGN_OR_RETURN(label_id, store.label_id(txn, *options.label));
  }
  NodeFilter filter(store, txn, options.label.has_value(), label_id, options);
  std::vector<NativeHit> found;
  {
    std::shared_lock l(lock_);
    if (!native_) return std::vector<VectorHit>{};
    if (query.size() != dimensions_)
      return std::unexpected(VectorError::dimension_mismatch(dimensions_, query.size()));
    if (wanted == 0 || native_->size() == 0) return std::vector<VectorHit>{};
    size_t ask = static_cast<size_t>(std::min<uint64_t>(wanted, native_->size()));
    auto r = native_->filtered_search(query, ask, [&](uint64_t id) { return filter.accept(id); });
    if (!r) return std::unexpected(library(r.error()));
    found = std::move(*r);
  }
  if (filter.error()) return std::unexpected(VectorError(std::move(*filter.error())));
  std::vector<VectorHit> out;
  out.reserve(found.size());
  for (const NativeHit& h : found) out.push_back(VectorHit{h.key, h.distance});
  return out;
}

VectorResult<std::vector<VectorHit>> VectorIndex::plain_candidates(const graph::Graph& graph,
                                                                   const lmdb::Txn& txn,
                                                                   std::span<const float> query,
                                                                   uint64_t wanted) const {
  const graph::GraphStore& store = *graph.store;
  uint64_t fetch = std::max<uint64_t>(wanted, 1);
  for (;;) {
    std::vector<NativeHit> raw;
    {
      std::shared_lock l(lock_);
      if (!native_) return std::vector<VectorHit>{};
      if (query.size() != dimensions_)
        return std::unexpected(VectorError::dimension_mismatch(dimensions_, query.size()));
      if (native_->size() == 0) return std::vector<VectorHit>{};
      size_t ask = static_cast<size_t>(std::min<uint64_t>(fetch, native_->size()));
      auto r = native_->search(query, ask);
      if (!r) return std::unexpected(library(r.error()));
      raw = std::move(*r);
    }
    std::vector<VectorHit> kept;
    kept.reserve(raw.size());
    for (const NativeHit& h : raw) {
      QF_ASSIGN_OR_RETURN(bool exists, node_exists(store, txn, h.key));
      if (exists) kept.push_back(VectorHit{h.key, h.distance});
    }
    if (kept.size() >= wanted || raw.size() < fetch) return kept;
    fetch = saturating_mul(fetch, 2);
  }
}

// ---- operations

VectorResult<void> upsert_vector(graph::Graph& graph, uint64_t id, std::span<const float> v) {
  if (v.empty()) return std::unexpected(library("embedding must not be empty"));
  QF_ASSIGN_OR_RETURN(auto index, VectorIndex::get_or_build(graph));
  QF_TRY(index->add(id, v));
  std::string bytes = encode_embedding(v);
  // No graph change is recorded: embeddings publish nothing.
  return graph::write(graph, [&](graph::WriteScope& scope) -> VectorResult<void> {
    auto put = scope.txn.put(scope.store().vectors, graph::id_key(id), bytes);
    if (!put) return std::unexpected(VectorError(graph::GraphError::storage(put.error())));
    return {};
  });
}

VectorResult<void> remove_vector(graph::Graph& graph, uint64_t id) {
  QF_TRY(graph::write(graph, [&](graph::WriteScope& scope) -> VectorResult<void> {
    auto del = scope.txn.del(scope.store().vectors, graph::id_key(id));
    if (!del) return std::unexpected(VectorError(graph::GraphError::storage(del.error())));
    return {};
  }));
  if (auto index = gate_of(graph).note_removal(graph, id)) QF_TRY(index->remove(id));
  return {};
}

VectorResult<void> configure_index(graph::Graph& graph, VectorIndexOptions options) {
  QF_ASSIGN_OR_RETURN(auto stored, read_config(*graph.store));
  const VectorIndexOptions current = stored.value_or(VectorIndexOptions{});
  if (current == options) return {};
  QF_ASSIGN_OR_RETURN(bool any, any_embedding(*graph.store));
  if (any) return std::unexpected(VectorError::already_configured(current, options));
  QF_TRY(store_config(graph, options));
  graph.extensions->put(std::make_shared<VectorIndex>(options));
  return {};
}

VectorResult<void> reindex(graph::Graph& graph, VectorIndexOptions options) {
  BuildTicket ticket(gate_of(graph));
  QF_ASSIGN_OR_RETURN(auto index, VectorIndex::load_all(*graph.store, nullptr, options));
  QF_TRY(store_config(graph, options));
  QF_TRY(ticket.install(graph, std::move(index), true));
  return {};
}

VectorResult<std::vector<VectorHit>> search(const graph::Graph& graph, const lmdb::Txn* txn,
                                            std::span<const float> query,
                                            const VectorSearchOptions& options) {
  QF_ASSIGN_OR_RETURN(auto index, VectorIndex::get_or_build(graph, txn));
  return index->search(graph, txn, query, options);
}

}  // namespace quilfen::vector
