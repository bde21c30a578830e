#include "hnsw/native_index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <usearch/index_dense.hpp>
#pragma GCC diagnostic pop

namespace quilfen::vector {

namespace us = unum::usearch;

namespace {

// Search contexts reserved in the library: at least kMinContexts, and as
// many as the most threads a reserve asked for, up to kMaxContexts. More
// concurrent callers wait in ContextPool::acquire.
constexpr size_t kMinContexts = 4;
constexpr size_t kMaxContexts = 64;

us::metric_kind_t metric_kind(MetricKind m) {
  switch (m) {
    case MetricKind::Cosine: return us::metric_kind_t::cos_k;
    case MetricKind::L2Squared: return us::metric_kind_t::l2sq_k;
    case MetricKind::InnerProduct: return us::metric_kind_t::ip_k;
  }
  return us::metric_kind_t::cos_k;
}

us::scalar_kind_t scalar_kind(ScalarKind s) {
  switch (s) {
    case ScalarKind::Float32: return us::scalar_kind_t::f32_k;
    case ScalarKind::Float16: return us::scalar_kind_t::f16_k;
    case ScalarKind::Int8: return us::scalar_kind_t::i8_k;
  }
  return us::scalar_kind_t::f32_k;
}

// The message of a failed library result; the result no longer holds it,
// so its destructor does not raise.
std::string take_message(us::error_t& error) {
  std::string text = error.what() ? error.what() : "unknown error";
  error.release();
  return text;
}

std::string exception_text(const std::exception& e) { return e.what(); }

// Runs fn, turning an exception into its message.
template <typename T, typename Fn>
NativeResult<T> guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(exception_text(e));
  } catch (...) {
    return std::unexpected(std::string("unknown error"));
  }
}

}  // namespace

// The reserved search contexts: each concurrent caller holds one id.
class ContextPool {
 public:
  explicit ContextPool(size_t n) { grow(0, n); }
  // Adds the ids from..to-1; only under the index's exclusive access, when
  // no context is leased.
  void grow(size_t from, size_t to) {
    std::lock_guard<std::mutex> l(mu_);
    for (size_t i = to; i > from; --i) free_.push_back(i - 1);
  }
  size_t acquire() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !free_.empty(); });
    size_t id = free_.back();
    free_.pop_back();
    return id;
  }
  void release(size_t id) {
    {
      std::lock_guard<std::mutex> l(mu_);
      free_.push_back(id);
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<size_t> free_;
};

class ContextLease {
 public:
  explicit ContextLease(ContextPool& pool) : pool_(pool), id_(pool.acquire()) {}
  ~ContextLease() { pool_.release(id_); }
  ContextLease(const ContextLease&) = delete;
  ContextLease& operator=(const ContextLease&) = delete;
  size_t id() const { return id_; }

 private:
  ContextPool& pool_;
  size_t id_;
};

struct NativeIndex::State {
  us::index_dense_t index;
  size_t dimensions = 0;
  MetricKind metric = MetricKind::Cosine;
  ScalarKind scalar = ScalarKind::Float32;
  // Removed vectors, under the keys kFirstRemovedKey + 0, 1, ...
  uint64_t removed = 0;
  size_t contexts = kMinContexts;
  // Mutable: searches are const but take a context.
  mutable ContextPool pool{contexts};
};

NativeIndex::NativeIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
NativeIndex::~NativeIndex() = default;

NativeResult<std::unique_ptr<NativeIndex>> NativeIndex::create(size_t dimensions, MetricKind metric,
                                                               ScalarKind scalar) {
  return guarded<std::unique_ptr<NativeIndex>>([&]() -> NativeResult<std::unique_ptr<NativeIndex>> {
    us::metric_punned_t punned(dimensions, metric_kind(metric), scalar_kind(scalar));
    if (punned.missing()) return std::unexpected(std::string("unsupported metric"));
    us::index_dense_config_t config(0, 0, 0);  // the library's defaults
    config.multi = false;
    auto made = us::index_dense_t::make(punned, config);
    if (!made) return std::unexpected(take_message(made.error));
    auto state = std::make_unique<State>();
    state->index = std::move(made.index);
    state->dimensions = dimensions;
    state->metric = metric;
    state->scalar = scalar;
    return std::unique_ptr<NativeIndex>(new NativeIndex(std::move(state)));
  });
}

size_t NativeIndex::dimensions() const { return state_->dimensions; }
size_t NativeIndex::size() const { return state_->index.size() - state_->removed; }
size_t NativeIndex::removed() const { return state_->removed; }
size_t NativeIndex::slots() const { return state_->index.size(); }
size_t NativeIndex::capacity() const { return state_->index.capacity(); }

NativeResult<void> NativeIndex::reserve(size_t members, size_t threads) {
  const size_t contexts = std::clamp(threads, state_->contexts, kMaxContexts);
  return guarded<void>([&]() -> NativeResult<void> {
    if (!state_->index.try_reserve(us::index_limits_t(members, contexts)))
      return std::unexpected(std::string("failed to reserve memory"));
    state_->pool.grow(state_->contexts, contexts);
    state_->contexts = contexts;
    return {};
  });
}

NativeResult<void> NativeIndex::add(uint64_t key, std::span<const float> vector) {
  if (key >= kFirstRemovedKey)
    return std::unexpected("key " + std::to_string(key) + " is reserved by the index");
  if (vector.size() != state_->dimensions)
    return std::unexpected(std::string("vector length differs from the index dimensions"));
  return guarded<void>([&]() -> NativeResult<void> {
    ContextLease lease(state_->pool);
    auto added = state_->index.add(key, vector.data(), lease.id());
    if (!added) return std::unexpected(take_message(added.error));
    return {};
  });
}

size_t NativeIndex::contexts() const { return state_->contexts; }

namespace {

// Runs step(i) for i in [0, n) on up to `threads` threads (a thread per
// 4096 items at the most); the first failure is returned and ends the
// remaining work. Vectors added at the same time link to each other less
// well than one after another, and in a small graph that can leave a vector
// out of reach; a small build is quick on one thread anyway. Each thread
// asks `stop` (when given) every kStepsPerStopAsk of its own steps, so the
// calling thread, which may be the only one able to learn of a stop, asks
// too.
constexpr size_t kStepsPerStopAsk = 64;

template <typename Step>
NativeResult<void> parallel_steps(size_t n, size_t threads, Step step, const StopAsk& stop = {}) {
  threads = std::clamp<size_t>(threads, 1, 1 + n / 4096);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::string error;
  auto fail = [&](std::string text) {
    std::lock_guard l(error_mu);
    if (!failed.exchange(true)) error = std::move(text);
  };
  auto work = [&] {
    size_t done = 0;
    for (size_t i = next++; i < n && !failed.load(); i = next++) {
      if (stop && ++done % kStepsPerStopAsk == 0 && stop()) {
        fail("stopped");
        return;
      }
      if (NativeResult<void> r = step(i); !r) fail(std::move(r).error());
    }
  };
  auto spawned = guarded<void>([&]() -> NativeResult<void> {
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    return {};
  });
  if (!spawned) return spawned;
  if (failed.load()) return std::unexpected(error);
  return {};
}

// Copies the vectors of `keys` from one index into another of the same
// scalar type T, as stored (no conversion).
template <typename T>
NativeResult<void> copy_stored(const NativeIndex::State& from, NativeIndex::State& to,
                               std::span<const uint64_t> keys, size_t threads) {
  return parallel_steps(keys.size(), std::min(threads, to.contexts), [&](size_t i) {
    return guarded<void>([&]() -> NativeResult<void> {
      std::vector<T> v(from.dimensions);
      if (from.index.get(keys[i], v.data()) != 1)
        return std::unexpected(std::string("a listed key has no vector"));
      ContextLease lease(to.pool);
      auto added = to.index.add(keys[i], v.data(), lease.id());
      if (!added) return std::unexpected(take_message(added.error));
      return {};
    });
  });
}

}  // namespace

NativeResult<void> NativeIndex::add_batch(std::span<const uint64_t> keys,
                                          std::span<const std::vector<float>> vectors,
                                          size_t threads, const StopAsk& stop) {
  if (keys.size() != vectors.size())
    return std::unexpected(std::string("batch keys and vectors differ in number"));
  return parallel_steps(
      keys.size(), std::min(threads, state_->contexts),
      [&](size_t i) { return add(keys[i], vectors[i]); }, stop);
}

NativeResult<std::unique_ptr<NativeIndex>> NativeIndex::rebuilt(size_t threads) const {
  auto made = create(state_->dimensions, state_->metric, state_->scalar);
  if (!made) return made;
  std::vector<uint64_t> keys;
  auto listed = guarded<void>([&]() -> NativeResult<void> {
    std::vector<us::default_key_t> raw(slots());
    state_->index.export_keys(raw.data(), 0, raw.size());
    keys.reserve(size());
    for (us::default_key_t k : raw) {
      if (k < kFirstRemovedKey) keys.push_back(k);
    }
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  if (auto r = (*made)->reserve(std::max<size_t>(keys.size(), 64), threads); !r)
    return std::unexpected(r.error());
  NativeResult<void> copied;
  switch (state_->scalar) {
    case ScalarKind::Float32:
      copied = copy_stored<us::f32_t>(*state_, *(*made)->state_, keys, threads);
      break;
    case ScalarKind::Float16:
      copied = copy_stored<us::f16_t>(*state_, *(*made)->state_, keys, threads);
      break;
    case ScalarKind::Int8:
      copied = copy_stored<us::i8_t>(*state_, *(*made)->state_, keys, threads);
      break;
  }
  if (!copied) return std::unexpected(copied.error());
  return made;
}

NativeResult<bool> NativeIndex::contains(uint64_t key) const {
  if (key >= kFirstRemovedKey) return false;
  return guarded<bool>([&]() -> NativeResult<bool> { return state_->index.contains(key); });
}

NativeResult<void> NativeIndex::remove(uint64_t key) {
  if (key >= kFirstRemovedKey) return {};
  return guarded<void>([&]() -> NativeResult<void> {
    auto renamed = state_->index.rename(key, kFirstRemovedKey + state_->removed);
    if (!renamed) return std::unexpected(take_message(renamed.error));
    state_->removed += renamed.completed;
    return {};
  });
}

namespace {

template <typename Result>
NativeResult<std::vector<NativeHit>> hits_of(Result& found) {
  if (!found) return std::unexpected(take_message(found.error));
  std::vector<us::default_key_t> keys(found.count);
  std::vector<us::distance_punned_t> distances(found.count);
  size_t n = found.dump_to(keys.data(), distances.data());
  std::vector<NativeHit> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = NativeHit{keys[i], static_cast<float>(distances[i])};
  return out;
}

}  // namespace

NativeResult<std::vector<NativeHit>> NativeIndex::search(std::span<const float> query,
                                                         size_t wanted) const {
  if (query.size() != state_->dimensions)
    return std::unexpected(std::string("query length differs from the index dimensions"));
  if (state_->removed != 0) return filtered_search(query, wanted, [](uint64_t) { return true; });
  return guarded<std::vector<NativeHit>>([&]() -> NativeResult<std::vector<NativeHit>> {
    ContextLease lease(state_->pool);
    auto found = state_->index.search(query.data(), wanted, lease.id());
    return hits_of(found);
  });
}

NativeResult<std::vector<NativeHit>> NativeIndex::filtered_search(std::span<const float> query,
                                                                  size_t wanted,
                                                                  const KeyFilter& accept) const {
  if (query.size() != state_->dimensions)
    return std::unexpected(std::string("query length differs from the index dimensions"));
  return guarded<std::vector<NativeHit>>([&]() -> NativeResult<std::vector<NativeHit>> {
    ContextLease lease(state_->pool);
    auto predicate = [&accept](us::default_key_t key) noexcept {
      return key < kFirstRemovedKey && accept(static_cast<uint64_t>(key));
    };
    auto found = state_->index.filtered_search(query.data(), wanted, predicate, lease.id());
    return hits_of(found);
  });
}

namespace {

// Bit tests between two asks of a search's stop.
constexpr uint64_t kTestsPerStopAsk = 4096;

}  // namespace

NativeResult<std::vector<NativeHit>> NativeIndex::filtered_search(std::span<const float> query,
                                                                  size_t wanted, KeyBits admitted,
                                                                  const StopAsk& stop) const {
  if (query.size() != state_->dimensions)
    return std::unexpected(std::string("query length differs from the index dimensions"));
  return guarded<std::vector<NativeHit>>([&]() -> NativeResult<std::vector<NativeHit>> {
    ContextLease lease(state_->pool);
    uint64_t tests = 0;
    bool stopped = false;
    // Removed vectors' keys lie past every admitted key (2^63 and up), so
    // the bits leave them out. Once stopped, every key is let through so
    // that the walk ends soon; its answer is dropped.
    auto predicate = [&](us::default_key_t key) noexcept {
      if (stop && tests++ % kTestsPerStopAsk == 0 && !stopped) stopped = stop();
      return stopped || admitted.has(static_cast<uint64_t>(key));
    };
    auto found = state_->index.filtered_search(query.data(), wanted, predicate, lease.id());
    if (stopped) return std::unexpected(std::string("stopped"));
    return hits_of(found);
  });
}

}  // namespace quilfen::vector
