#include "graph/vector/vector_index.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "base/try.h"
#include "graph/keys.h"
#include "graph/records.h"
#include "graph/statement.h"
#include "graph/vector/admitted_set.h"
#include "graph/vector/node_filter.h"

namespace quilfen::vector {

namespace {

constexpr size_t kInitialRoom = 64;

constexpr size_t kMaxChanges = size_t{1} << 16;

uint64_t digest(std::span<const float> v) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

uint64_t digest(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

// Not-a-number distances go last, in candidate order, so the comparison
// stays a strict weak order.
void sort_by_distance(std::vector<VectorHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const VectorHit& a, const VectorHit& b) {
    if (std::isnan(a.distance)) return false;
    return std::isnan(b.distance) || a.distance < b.distance;
  });
}

// The library's kernel for a metric. A cosine index holds its vectors at
// unit length (native_form), so the inner product is the cosine and spares
// the two norms the cosine kernel computes at every step; an int8 index
// keeps the cosine kernel, which is blind to the scale its bytes carry.
// The walk's distances only order its visits: answers are measured again
// from the stored floats.
MetricKind native_metric(VectorMetric m, VectorQuantization q) {
  switch (m) {
    case VectorMetric::Cosine:
      return q == VectorQuantization::Int8 ? MetricKind::Cosine : MetricKind::InnerProduct;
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

}  // namespace

unsigned BuildBudget::thread_count() const {
  if (threads == 0 && graph != nullptr) return std::max(graph::thread_budget(*graph), 1u);
  return std::max(threads, 1u);
}

size_t VectorIndex::size() const {
  std::shared_lock l(lock_);
  return native_ ? native_->size() : 0;
}

size_t VectorIndex::capacity() const {
  std::shared_lock l(lock_);
  return native_ ? native_->capacity() : 0;
}

uint64_t VectorIndex::version() const {
  std::shared_lock l(lock_);
  return version_;
}

uint64_t state_of(const lmdb::Txn& txn) { return txn.read_only() ? txn.id() : txn.id() - 1; }

std::optional<VectorError> refused(uint64_t id, std::span<const float> v) {
  if (v.empty()) return library("embedding must not be empty");
  if (id >= kFirstRemovedKey)
    return library("node id " + std::to_string(id) +
                   " is reserved by the vector index and cannot hold an embedding");
  return std::nullopt;
}

VectorResult<void> VectorIndex::add(uint64_t id, std::span<const float> v, unsigned threads) {
  if (auto no = refused(id, v)) return std::unexpected(std::move(*no));
  std::unique_lock l(lock_);
  QF_TRY(add_locked(id, v, threads));
  digests_[id] = digest(v);
  return {};
}

std::vector<float> VectorIndex::native_form(std::span<const float> v) const {
  if (options_.metric == VectorMetric::Cosine) return unit_length(v);
  return std::vector<float>(v.begin(), v.end());
}

VectorResult<void> VectorIndex::add_locked(uint64_t id, std::span<const float> given,
                                           unsigned threads) {
  const std::vector<float> v = native_form(given);
  if (!native_) {
    auto made = NativeIndex::create(v.size(), native_metric(options_.metric, options_.quantization),
                                    native_scalar(options_.quantization));
    if (!made) return std::unexpected(library(made.error()));
    if (auto r = (*made)->reserve(kInitialRoom, threads); !r)
      return std::unexpected(library(r.error()));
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
  if (native_->slots() >= native_->capacity()) {
    size_t room = std::max(native_->capacity() * 2, kInitialRoom);
    if (auto r = native_->reserve(room, threads); !r) return std::unexpected(library(r.error()));
  }
  if (auto r = native_->add(id, v); !r) return std::unexpected(library(r.error()));
  relink_if_churned_locked(threads);
  return {};
}

void VectorIndex::relink_if_churned_locked(unsigned threads) {
  if (!native_ || native_->removed() <= std::max(native_->size(), kInitialRoom)) return;
  // Each rebuild follows at least as many removals as the index holds, so
  // its cost spreads over them.
  auto fresh = native_->rebuilt(std::max(threads, 1u));
  if (!fresh) return;  // the old graph still answers; the next removal tries again
  native_ = std::move(*fresh);
}

VectorResult<void> VectorIndex::check_dimensions(size_t n) const {
  std::shared_lock l(lock_);
  if (native_ && n != dimensions_)
    return std::unexpected(VectorError::dimension_mismatch(dimensions_, n));
  return {};
}

VectorResult<void> VectorIndex::add_new(std::span<const uint64_t> ids,
                                        std::span<const std::vector<float>> vectors,
                                        const BuildBudget& budget) {
  std::unique_lock l(lock_);
  return add_batch_locked(ids, vectors, budget);
}

VectorResult<void> VectorIndex::add_batch_locked(std::span<const uint64_t> ids,
                                                 std::span<const std::vector<float>> vectors,
                                                 const BuildBudget& budget) {
  if (ids.empty()) return {};
  base::Interrupt* interrupt = budget.interrupt;
  const unsigned threads = budget.thread_count();
  if (!native_) {
    QF_TRY(add_locked(ids.front(), vectors.front(), threads));
    ids = ids.subspan(1);
    vectors = vectors.subspan(1);
  }
  // Room for all at once (doubling from the current capacity, as a run of
  // adds would reach it), and a context for every thread of the budget.
  const size_t needed = native_->slots() + ids.size();
  if (native_->capacity() < needed || native_->contexts() < threads) {
    size_t room = std::max(native_->capacity(), kInitialRoom);
    while (room < needed) room *= 2;
    if (auto r = native_->reserve(room, threads); !r) return std::unexpected(library(r.error()));
  }
  // Every build thread asks; only the caller's own thread polls the caller.
  std::atomic<bool> stopped{false};
  StopAsk stop;
  if (interrupt) {
    stop = [&stopped, interrupt] {
      if (base::interrupted(interrupt)) stopped.store(true, std::memory_order_relaxed);
      return stopped.load(std::memory_order_relaxed);
    };
  }
  auto r = native_->add_batch(ids, vectors, threads, stop);
  if (stopped.load()) return std::unexpected(VectorError(graph::GraphError::interrupted()));
  if (!r) return std::unexpected(library(r.error()));
  return {};
}

VectorResult<void> VectorIndex::remove(uint64_t id, unsigned threads) {
  std::unique_lock l(lock_);
  QF_TRY(remove_locked(id, threads));
  digests_.erase(id);
  return {};
}

VectorResult<void> VectorIndex::remove_locked(uint64_t id, unsigned threads) {
  if (!native_) return {};
  auto present = native_->contains(id);
  if (!present) return std::unexpected(library(present.error()));
  if (!*present) return {};
  if (auto r = native_->remove(id); !r) return std::unexpected(library(r.error()));
  relink_if_churned_locked(threads);
  return {};
}

VectorResult<std::shared_ptr<VectorIndex>> VectorIndex::load_all(const graph::GraphStore& store,
                                                                 const lmdb::Txn& txn,
                                                                 VectorIndexOptions options,
                                                                 const BuildBudget& budget) {
  base::Interrupt* interrupt = budget.interrupt;
  auto index = std::make_shared<VectorIndex>(options);
  index->version_ = index->floor_ = state_of(txn);
  QF_ASSIGN_OR_RETURN(auto stored, scan_embeddings(store, txn, interrupt));
  if (stored.empty()) return index;
  // Every vector is checked in node-id order first, so a build fails on the
  // same embedding as adding them one by one would.
  std::vector<uint64_t> ids;
  std::vector<std::vector<float>> vectors;
  ids.reserve(stored.size());
  vectors.reserve(stored.size());
  index->digests_.reserve(stored.size());
  for (auto& [id, bytes] : stored) {
    QF_TRY(graph::check_interrupt_at(interrupt, ids.size()));
    QF_ASSIGN_OR_RETURN(std::vector<float> v, decode_embedding(bytes));
    index->digests_[id] = digest(bytes);
    std::string().swap(bytes);
    if (auto no = refused(id, v)) return std::unexpected(std::move(*no));
    // Under a new metric (reindex) a stored vector may be one that metric
    // cannot measure.
    if (auto no = refuse_too_long(v, options.metric, "embedding of node " + std::to_string(id)))
      return std::unexpected(std::move(*no));
    if (!vectors.empty() && v.size() != vectors.front().size())
      return std::unexpected(VectorError::dimension_mismatch(vectors.front().size(), v.size()));
    ids.push_back(id);
    vectors.push_back(index->native_form(v));
  }
  QF_TRY(index->add_new(ids, vectors, budget));
  return index;
}

std::shared_ptr<VectorIndex> VectorIndex::cached(const graph::Graph& graph) {
  return graph.extensions->get<VectorIndex>();
}

VectorResult<std::shared_ptr<VectorIndex>> VectorIndex::get_or_build(const graph::Graph& graph,
                                                                     const lmdb::Txn& txn,
                                                                     const BuildBudget& budget) {
  if (auto index = cached(graph)) return index;
  QF_ASSIGN_OR_RETURN(auto config, read_config(*graph.store, txn));
  QF_ASSIGN_OR_RETURN(auto index,
                      load_all(*graph.store, txn, config.value_or(VectorIndexOptions{}), budget));
  // Two builders may race; the first to install wins and both use its
  // index (it follows any later state on its own).
  return graph.extensions->get_or_put(std::move(index));
}

// ---- versions

void VectorIndex::note_change_locked(uint64_t version, uint64_t id) {
  changes_.emplace_back(version, id);
  if (changes_.size() <= kMaxChanges) return;
  // The older half goes: readers older than what is left scan storage.
  const size_t drop = changes_.size() / 2;
  floor_ = std::max(floor_, changes_[drop - 1].first);
  changes_.erase(changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(drop));
}

IndexView VectorIndex::view_locked(uint64_t version) const {
  IndexView view;
  if (broken_ || version < floor_ || version > version_) {
    view.scan = true;
    return view;
  }
  for (auto it = changes_.rbegin(); it != changes_.rend() && it->first > version; ++it)
    view.changed.push_back(it->second);
  // Changed nodes the index never held cannot be measured against its
  // dimensions.
  if (!native_ && !view.changed.empty()) view.scan = true;
  return view;
}

VectorResult<void> VectorIndex::catch_up_locked(const graph::GraphStore& store,
                                                const lmdb::Txn& txn, const BuildBudget& budget) {
  base::Interrupt* interrupt = budget.interrupt;
  const uint64_t version = state_of(txn);
  QF_ASSIGN_OR_RETURN(auto stored, scan_embeddings(store, txn, interrupt));
  std::unordered_set<uint64_t> present;
  present.reserve(stored.size());
  // The embeddings new or changed since the index's state, checked in
  // node-id order first (so the catch-up fails on the same embedding as
  // adding them one by one would), then added as one batch on the thread
  // budget, as a build adds them.
  std::vector<uint64_t> ids, digests;
  std::vector<std::vector<float>> vectors;
  for (auto& [id, bytes] : stored) {
    QF_TRY(graph::check_interrupt_at(interrupt, present.size()));
    present.insert(id);
    const uint64_t d = digest(bytes);
    if (auto it = digests_.find(id); it != digests_.end() && it->second == d) continue;
    QF_ASSIGN_OR_RETURN(std::vector<float> v, decode_embedding(bytes));
    std::string().swap(bytes);
    if (auto no = refused(id, v)) return std::unexpected(std::move(*no));
    const size_t dimensions = native_           ? dimensions_
                              : vectors.empty() ? v.size()
                                                : vectors[0].size();
    if (v.size() != dimensions)
      return std::unexpected(VectorError::dimension_mismatch(dimensions, v.size()));
    ids.push_back(id);
    digests.push_back(d);
    vectors.push_back(native_form(v));
  }
  // A changed embedding replaces the one the index holds.
  for (size_t i = 0; native_ && i < ids.size(); ++i) {
    QF_TRY(graph::check_interrupt_at(interrupt, i));
    if (!digests_.contains(ids[i])) continue;
    if (auto r = native_->remove(ids[i]); !r) return std::unexpected(library(r.error()));
  }
  QF_TRY(add_batch_locked(ids, vectors, budget));
  relink_if_churned_locked(budget.thread_count());
  for (size_t i = 0; i < ids.size(); ++i) {
    digests_[ids[i]] = digests[i];
    note_change_locked(version, ids[i]);
  }
  for (auto it = digests_.begin(); it != digests_.end();) {
    if (present.contains(it->first)) {
      ++it;
      continue;
    }
    QF_TRY(remove_locked(it->first, budget.thread_count()));
    note_change_locked(version, it->first);
    it = digests_.erase(it);
  }
  return {};
}

VectorResult<bool> VectorIndex::follow(const graph::GraphStore& store, const lmdb::Txn& txn,
                                       const BuildBudget& budget) {
  const uint64_t version = state_of(txn);
  {
    std::shared_lock l(lock_);
    if (!broken_ && version_ >= version) return true;
  }
  QF_ASSIGN_OR_RETURN(uint64_t stamp, read_stamp(store, txn));
  QF_ASSIGN_OR_RETURN(auto config, read_config(store, txn));
  if (config.value_or(VectorIndexOptions{}) != options_) return false;
  std::unique_lock l(lock_);
  if (!broken_ && version_ >= version) return true;
  // No embedding was written since the state shown: it shows this one too.
  if (!broken_ && version_ != 0 && stamp <= version_) {
    version_ = version;
    return true;
  }
  auto caught = catch_up_locked(store, txn, budget);
  if (!caught) {
    broken_ = true;
    return std::unexpected(std::move(caught).error());
  }
  broken_ = false;
  version_ = version;
  return true;
}

void VectorIndex::apply_commit(uint64_t txn_id, uint64_t stamp_before, uint64_t id,
                               const std::optional<std::vector<float>>& v, unsigned threads) {
  std::unique_lock l(lock_);
  const bool was_current = !broken_ && version_ != 0 && stamp_before <= version_;
  auto applied = v ? add_locked(id, *v, threads) : remove_locked(id, threads);
  if (!applied) {
    broken_ = true;  // the next reader catches up from storage
    return;
  }
  if (v) {
    digests_[id] = digest(*v);
  } else {
    digests_.erase(id);
  }
  note_change_locked(txn_id, id);
  if (was_current) version_ = std::max(version_, txn_id);
}

// Search:
//  1. the reader's view of the index (see the top of vector_index.h): an
//     index that cannot answer for its state gives way to an exact scan of
//     the stored embeddings in its transaction;
//  2. empty index (no native index or none live) and nothing changed since
//     the reader's state: VectorError::Empty;
//  3. the re-score factor is the option's, else 2 for quantized indexes
//     and 1 for float32; with a factor of 2 or more k x factor candidates
//     are fetched (saturating), else k;
//  4. a label or a property filter makes a filtered search: the filter runs
//     inside the graph traversal; otherwise a plain search drops hits whose
//     node record is gone and doubles its fetch until it has enough
//     candidates or the index has no more; either leaves out the nodes
//     changed since the reader's state and measures them on their stored
//     bytes instead;
//  5. the candidates get their exact distance on the stored floats (a
//     candidate without stored bytes keeps the approximate one) and are
//     sorted by it, stably, whatever the factor: the library's own
//     distances are measured otherwise than the exact path's and
//     vector_dist()'s, and a node has one distance whichever path ran;
//  6. the first k are the answer.
VectorResult<std::vector<VectorHit>> VectorIndex::search(const graph::Graph& graph,
                                                         const lmdb::Txn& txn,
                                                         std::span<const float> query,
                                                         const VectorSearchOptions& options) const {
  const uint64_t version = state_of(txn);
  bool scan;
  {
    std::shared_lock l(lock_);
    IndexView view = view_locked(version);
    scan = view.scan;
    if (!scan && view.changed.empty() && (!native_ || native_->size() == 0))
      return std::unexpected(VectorError::empty());
  }
  const bool quantized = options_.quantization != VectorQuantization::Float32;
  const uint64_t factor = options.rescore_factor.value_or(quantized ? 2 : 1);
  const uint64_t wanted = factor < 2 ? options.k : saturating_mul(options.k, factor);
  const bool filtered = options.label.has_value() || !options.properties.empty();
  const graph::GraphStore& store = *graph.store;

  std::vector<VectorHit> hits;
  if (scan) {
    QF_ASSIGN_OR_RETURN(hits, scan_candidates(graph, txn, query, wanted, options));
  } else {
    QF_ASSIGN_OR_RETURN(hits, filtered ? filtered_candidates(graph, txn, query, wanted, options)
                                       : plain_candidates(graph, txn, query, wanted, options));
  }
  if (!hits.empty()) {
    for (size_t i = 0; i < hits.size(); ++i) {
      QF_TRY(graph::check_interrupt_at(options.interrupt, i));
      VectorHit& h = hits[i];
      QF_ASSIGN_OR_RETURN(auto bytes, read_embedding_bytes(store, txn, h.node));
      if (!bytes) continue;
      QF_ASSIGN_OR_RETURN(std::vector<float> stored, decode_embedding(*bytes));
      h.distance = exact_distance(options_.metric, query, stored);
    }
    sort_by_distance(hits);
  }
  if (hits.size() > options.k) hits.resize(options.k);
  return hits;
}

namespace {

// The k nearest of `hits` by distance.
void keep_nearest(std::vector<VectorHit>& hits, uint64_t wanted) {
  sort_by_distance(hits);
  if (hits.size() > wanted) hits.resize(static_cast<size_t>(wanted));
}

}  // namespace

VectorResult<std::optional<std::vector<uint64_t>>> VectorIndex::open_locked(
    const lmdb::Txn& txn, size_t query_dimensions) const {
  IndexView view = view_locked(state_of(txn));
  if (view.scan) return std::nullopt;
  if (native_ && query_dimensions != dimensions_)
    return std::unexpected(VectorError::dimension_mismatch(dimensions_, query_dimensions));
  return std::move(view.changed);
}

VectorResult<std::vector<VectorHit>> VectorIndex::with_changed(
    const graph::Graph& graph, const lmdb::Txn& txn, std::span<const float> query,
    const std::vector<uint64_t>& changed, std::vector<VectorHit> hits, uint64_t wanted,
    const VectorSearchOptions& options) const {
  if (changed.empty()) return hits;
  const graph::GraphStore& store = *graph.store;
  QF_ASSIGN_OR_RETURN(SearchFilter filter, SearchFilter::make(store, txn, options));
  for (size_t i = 0; i < changed.size(); ++i) {
    QF_TRY(graph::check_interrupt_at(options.interrupt, i));
    const uint64_t id = changed[i];
    QF_ASSIGN_OR_RETURN(auto bytes, read_embedding_bytes(store, txn, id));
    if (!bytes) continue;
    QF_ASSIGN_OR_RETURN(std::vector<float> stored, decode_embedding(*bytes));
    if (stored.size() != query.size())
      return std::unexpected(VectorError::dimension_mismatch(stored.size(), query.size()));
    QF_ASSIGN_OR_RETURN(bool ok, filter.accept(id));
    if (ok) hits.push_back(VectorHit{id, exact_distance(options_.metric, query, stored)});
  }
  keep_nearest(hits, wanted);
  return hits;
}

VectorResult<std::vector<VectorHit>> VectorIndex::scan_candidates(
    const graph::Graph& graph, const lmdb::Txn& txn, std::span<const float> query, uint64_t wanted,
    const VectorSearchOptions& options) const {
  const graph::GraphStore& store = *graph.store;
  QF_ASSIGN_OR_RETURN(auto stored, scan_embeddings(store, txn, options.interrupt));
  if (stored.empty()) return std::unexpected(VectorError::empty());
  QF_ASSIGN_OR_RETURN(SearchFilter filter, SearchFilter::make(store, txn, options));
  std::vector<VectorHit> out;
  for (size_t i = 0; i < stored.size(); ++i) {
    QF_TRY(graph::check_interrupt_at(options.interrupt, i));
    const auto& [id, bytes] = stored[i];
    QF_ASSIGN_OR_RETURN(std::vector<float> v, decode_embedding(bytes));
    if (v.size() != query.size())
      return std::unexpected(VectorError::dimension_mismatch(v.size(), query.size()));
    QF_ASSIGN_OR_RETURN(bool ok, filter.accept(id));
    if (ok) out.push_back(VectorHit{id, exact_distance(options_.metric, query, v)});
  }
  keep_nearest(out, wanted);
  return out;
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
  // The filter's nodes of this state in memory, when walks have earned them
  // (admitted_set.h); else each node is tested in storage, and counted.
  const std::shared_ptr<AdmittedSets> sets = AdmittedSets::of(graph);
  QF_ASSIGN_OR_RETURN(std::shared_ptr<const AdmittedSet> admitted, sets->get(store, txn, options));
  uint64_t tested = 0;
  std::vector<NativeHit> found;
  std::vector<uint64_t> changed;
  {
    std::shared_lock l(lock_);
    QF_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> opened,
                        open_locked(txn, query.size()));
    if (!opened) {
      l.unlock();
      return scan_candidates(graph, txn, query, wanted, options);
    }
    changed = std::move(*opened);
    if (wanted == 0 && native_) return std::vector<VectorHit>{};
    if (native_ && native_->size() != 0) {
      const std::unordered_set<uint64_t> skip(changed.begin(), changed.end());
      size_t ask = static_cast<size_t>(std::min<uint64_t>(wanted, native_->size()));
      // Told to stop, the filter admits every node (see the top of
      // vector_index.h) and the answer is dropped.
      bool stopped = false;
      NativeResult<std::vector<NativeHit>> r;
      if (admitted && skip.empty()) {
        // The common case tests one bit in line, with no call per node.
        r = native_->filtered_search(native_form(query), ask, admitted->bits(), [&] {
          stopped = base::interrupted(options.interrupt);
          return stopped;
        });
      } else {
        r = native_->filtered_search(native_form(query), ask, [&](uint64_t id) {
          if (stopped || base::interrupted_at(options.interrupt, tested++)) {
            stopped = true;
            return true;
          }
          if (!skip.empty() && skip.contains(id)) return false;
          return admitted ? admitted->has(id) : filter.accept(id);
        });
      }
      if (stopped) return std::unexpected(VectorError(graph::GraphError::interrupted()));
      if (!r) return std::unexpected(library(r.error()));
      found = std::move(*r);
    }
  }
  if (filter.error()) return std::unexpected(VectorError(std::move(*filter.error())));
  if (!admitted) sets->note_tests(txn, options, tested);
  std::vector<VectorHit> out;
  out.reserve(found.size());
  for (const NativeHit& h : found) out.push_back(VectorHit{h.key, h.distance});
  return with_changed(graph, txn, query, changed, std::move(out), wanted, options);
}

VectorResult<std::vector<VectorHit>> VectorIndex::plain_candidates(
    const graph::Graph& graph, const lmdb::Txn& txn, std::span<const float> query, uint64_t wanted,
    const VectorSearchOptions& options) const {
  const graph::GraphStore& store = *graph.store;
  uint64_t fetch = std::max<uint64_t>(wanted, 1);
  for (;;) {
    std::vector<NativeHit> raw;
    std::vector<uint64_t> changed;
    {
      std::shared_lock l(lock_);
      QF_ASSIGN_OR_RETURN(std::optional<std::vector<uint64_t>> opened,
                          open_locked(txn, query.size()));
      if (!opened) {
        l.unlock();
        return scan_candidates(graph, txn, query, wanted, options);
      }
      changed = std::move(*opened);
      if (native_ && native_->size() != 0) {
        size_t ask = static_cast<size_t>(std::min<uint64_t>(fetch, native_->size()));
        auto r = native_->search(native_form(query), ask);
        if (!r) return std::unexpected(library(r.error()));
        raw = std::move(*r);
      }
    }
    const std::unordered_set<uint64_t> skip(changed.begin(), changed.end());
    std::vector<VectorHit> kept;
    kept.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      QF_TRY(graph::check_interrupt_at(options.interrupt, i));
      const NativeHit& h = raw[i];
      if (!skip.empty() && skip.contains(h.key)) continue;
      QF_ASSIGN_OR_RETURN(bool exists, node_exists(store, txn, h.key));
      if (exists) kept.push_back(VectorHit{h.key, h.distance});
    }
    if (kept.size() >= wanted || raw.size() < fetch)
      return with_changed(graph, txn, query, changed, std::move(kept), wanted, options);
    QF_TRY(graph::check_interrupt(options.interrupt));
    fetch = saturating_mul(fetch, 2);
  }
}

}  // namespace quilfen::vector
