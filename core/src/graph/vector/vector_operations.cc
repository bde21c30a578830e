#include "graph/vector/vector_operations.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/try.h"
#include "graph/keys.h"
#include "graph/vector/admitted_set.h"
#include "graph/vector/embedding_matrix.h"
#include "graph/vector/exact_search.h"
#include "graph/vector/node_filter.h"
#include "graph/vector/walk_check.h"
#include "graph/write.h"

namespace quilfen::vector {

namespace {

// The write of embeddings of this process whose index update is still to
// come: a reader whose state includes that commit waits for the update
// rather than catching up on its own.
class VectorCommits {
 public:
  void begin(uint64_t txn_id) {
    std::lock_guard l(mutex_);
    pending_ = txn_id;
  }
  void end() {
    {
      std::lock_guard l(mutex_);
      pending_ = 0;
    }
    done_.notify_all();
  }
  void wait_for(uint64_t version) {
    std::unique_lock l(mutex_);
    done_.wait(l, [&] { return pending_ == 0 || pending_ > version; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  uint64_t pending_ = 0;
};

VectorCommits& commits_of(const graph::Graph& graph) {
  if (auto c = graph.extensions->get<VectorCommits>()) return *c;
  return *graph.extensions->get_or_put(std::make_shared<VectorCommits>());
}

// What a statement's index work may use: its interrupt and thread budget.
BuildBudget budget_of(const graph::StatementContext& ctx) {
  return BuildBudget{ctx.interrupt(), ctx.threads()};
}

// The cached index brought to the state `txn` sees (get_or_build, then
// follow; a new one when the stored configuration changed).
VectorResult<std::shared_ptr<VectorIndex>> index_for(const graph::Graph& graph,
                                                     const lmdb::Txn& txn,
                                                     const BuildBudget& budget) {
  QF_ASSIGN_OR_RETURN(auto index, VectorIndex::get_or_build(graph, txn, budget));
  commits_of(graph).wait_for(state_of(txn));
  QF_ASSIGN_OR_RETURN(bool same, index->follow(*graph.store, txn, budget));
  if (same) return index;
  // The stored configuration changed (in another process): a new index.
  QF_ASSIGN_OR_RETURN(auto config, read_config(*graph.store, txn));
  QF_ASSIGN_OR_RETURN(
      auto fresh,
      VectorIndex::load_all(*graph.store, txn, config.value_or(VectorIndexOptions{}), budget));
  graph.extensions->put(fresh);
  return fresh;
}

// The index of the newest state, for a write to check its vector against.
VectorResult<std::shared_ptr<VectorIndex>> index_for_write(const graph::StatementContext& ctx) {
  QF_ASSIGN_OR_RETURN(auto txn, ctx.graph().store->begin_read());
  return index_for(ctx.graph(), txn, budget_of(ctx));
}

// Stores the node's embedding (or deletes it when v is nullopt) and the
// stamp in one write; right after the commit, still under the write lock,
// the cached index takes the same change, so it follows storage in commit
// order whatever the writers' interleaving.
VectorResult<void> write_embedding(const graph::StatementContext& ctx, uint64_t id,
                                   const std::optional<std::vector<float>>& v) {
  graph::Graph& graph = ctx.graph();
  VectorCommits& commits = commits_of(graph);
  struct Pending {
    VectorCommits& commits;
    bool begun = false;
    ~Pending() {
      if (begun) commits.end();
    }
  } pending{commits};
  // No graph change is recorded: embeddings publish nothing.
  return graph::write(ctx, [&](graph::WriteScope& scope) -> VectorResult<void> {
    const uint64_t txn_id = scope.txn.id();
    const graph::GraphStore& store = scope.store();
    QF_ASSIGN_OR_RETURN(uint64_t before, read_stamp(store, scope.txn));
    if (v) {
      // An embedding belongs to a node: one stored for an id no node has
      // would be inherited by whatever node later takes that id.
      QF_ASSIGN_OR_RETURN(bool exists, node_exists(store, scope.txn, id));
      if (!exists) return std::unexpected(VectorError(graph::GraphError::node_not_found(id)));
      auto put = scope.txn.put(store.vectors, graph::id_key(id), encode_embedding(*v));
      if (!put) return std::unexpected(VectorError(graph::GraphError::storage(put.error())));
    } else {
      auto del = scope.txn.del(store.vectors, graph::id_key(id));
      if (!del) return std::unexpected(VectorError(graph::GraphError::storage(del.error())));
    }
    QF_TRY(put_stamp(scope));
    commits.begin(txn_id);
    pending.begun = true;
    scope.txn.on_commit([&graph, txn_id, before, id, &v, threads = ctx.threads()] {
      MatrixCache::of(graph)->note_commit(txn_id, before, id);
      if (auto index = VectorIndex::cached(graph))
        index->apply_commit(txn_id, before, id, v, threads);
    });
    return {};
  });
}

bool filtered(const VectorSearchOptions& options) {
  return options.label.has_value() || !options.properties.empty();
}

// The exact ranking of the admitted nodes, with the index's errors:
// nothing stored, a query of the wrong length.
VectorResult<std::vector<VectorHit>> exact_path(const graph::Graph& graph, const lmdb::Txn& txn,
                                                const VectorIndex& index,
                                                std::span<const float> query,
                                                const VectorSearchOptions& options,
                                                const Admission& admission) {
  if (admission.embeddings == 0) return std::unexpected(VectorError::empty());
  QF_TRY(index.check_dimensions(query.size()));
  const graph::GraphStore& store = *graph.store;
  QF_ASSIGN_OR_RETURN(uint64_t stamp, read_stamp(store, txn));
  QF_ASSIGN_OR_RETURN(auto view,
                      MatrixCache::of(graph)->view(store, txn, stamp, admission.estimate,
                                                   admission.embeddings, options.interrupt));
  if (!view || !filtered(options))
    return exact_search(store, txn, index.options().metric, query, options, admission,
                        view ? &*view : nullptr);
  const std::shared_ptr<AdmittedSets> sets = AdmittedSets::of(graph);
  QF_ASSIGN_OR_RETURN(auto gathered, sets->candidate_rows(store, txn, options, admission, *view));
  uint64_t tests = 0;
  auto hits = exact_search(store, txn, index.options().metric, query, options, admission, &*view,
                           gathered.get(), &tests);
  sets->note_exact_tests(txn, options, tests);
  return hits;
}

// Whether the sample check (walk_check.h) finds a node the filtered walk
// behind `hits` missed; false where the state has no admitted set or no
// packed copy to check with.
VectorResult<bool> walk_missed_in(const graph::Graph& graph, const lmdb::Txn& txn,
                                  const VectorIndex& index, std::span<const float> query,
                                  const VectorSearchOptions& options,
                                  const std::vector<VectorHit>& hits) {
  QF_ASSIGN_OR_RETURN(uint64_t stamp, read_stamp(*graph.store, txn));
  const std::optional<MatrixView> view = MatrixCache::of(graph)->peek(stamp);
  if (!view) return false;
  const std::shared_ptr<const SampleRows> sample =
      AdmittedSets::of(graph)->sample_rows(txn, options, *view);
  if (!sample) return false;
  return walk_missed(*sample, index.options().metric, query, hits, options.k);
}

// The k nearest of both answers, each node once.
std::vector<VectorHit> merged(std::vector<VectorHit> a, const std::vector<VectorHit>& b,
                              uint64_t k) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), [](const VectorHit& x, const VectorHit& y) {
    const bool xn = std::isnan(x.distance), yn = std::isnan(y.distance);
    if (xn != yn) return yn;
    if (!xn && x.distance != y.distance) return x.distance < y.distance;
    return x.node < y.node;
  });
  std::vector<VectorHit> out;
  // A node found by both has one distance: its two copies lie side by side.
  for (const VectorHit& h : a) {
    if (out.size() == k) break;
    if (out.empty() || out.back().node != h.node) out.push_back(h);
  }
  return out;
}

// After a walk the check caught missing nodes: the cheaper, by the one cost
// function, of a walk with kWiderExpansion times the expansion and the exact
// ranking. The library's walk keeps as many candidates as it is asked for
// when that exceeds its expansion, so the wider walk asks for more hits.
VectorResult<std::vector<VectorHit>> search_again(const graph::Graph& graph, const lmdb::Txn& txn,
                                                  const VectorIndex& index,
                                                  std::span<const float> query,
                                                  const VectorSearchOptions& options,
                                                  const Admission& admission,
                                                  std::vector<VectorHit> hits) {
  const bool quantized = index.options().quantization != VectorQuantization::Float32;
  const uint64_t factor = options.rescore_factor.value_or(quantized ? 2 : 1);
  const double asked =
      static_cast<double>(options.k) * static_cast<double>(std::max<uint64_t>(factor, 1));
  const double wider = kWiderExpansion * std::max(kExpansion, asked);
  if (admission.estimate <=
      exact_limit(admission.embeddings, options.k, admission.properties, wider))
    return exact_path(graph, txn, index, query, options, admission);
  VectorSearchOptions again = options;
  again.rescore_factor = static_cast<uint64_t>(std::ceil(wider / static_cast<double>(options.k)));
  QF_ASSIGN_OR_RETURN(auto more, index.search(graph, txn, query, again));
  return merged(std::move(hits), more, options.k);
}

}  // namespace

VectorResult<void> upsert_vector(const graph::StatementContext& ctx, uint64_t id,
                                 std::span<const float> v) {
  if (auto no = refused(id, v)) return std::unexpected(std::move(*no));
  if (auto no = refuse_non_finite(v, "embedding")) return std::unexpected(std::move(*no));
  QF_ASSIGN_OR_RETURN(auto index, index_for_write(ctx));
  if (auto no = refuse_too_long(v, index->options().metric, "embedding"))
    return std::unexpected(std::move(*no));
  QF_TRY(index->check_dimensions(v.size()));
  return write_embedding(ctx, id, std::vector<float>(v.begin(), v.end()));
}

VectorResult<void> remove_vector(const graph::StatementContext& ctx, uint64_t id) {
  return write_embedding(ctx, id, std::nullopt);
}

VectorResult<void> configure_index(const graph::StatementContext& ctx, VectorIndexOptions options) {
  graph::Graph& graph = ctx.graph();
  QF_ASSIGN_OR_RETURN(auto stored, read_config(*graph.store));
  const VectorIndexOptions current = stored.value_or(VectorIndexOptions{});
  if (current == options) return {};
  QF_ASSIGN_OR_RETURN(bool any, any_embedding(*graph.store));
  if (any) return std::unexpected(VectorError::already_configured(current, options));
  QF_TRY(store_config(ctx, options));
  // Shows no state yet: its first reader catches up (from no embeddings).
  graph.extensions->put(std::make_shared<VectorIndex>(options));
  return {};
}

VectorResult<void> reindex(const graph::StatementContext& ctx, VectorIndexOptions options) {
  graph::Graph& graph = ctx.graph();
  std::shared_ptr<VectorIndex> index;
  {
    QF_ASSIGN_OR_RETURN(auto txn, graph.store->begin_read());
    QF_ASSIGN_OR_RETURN(index, VectorIndex::load_all(*graph.store, txn, options, budget_of(ctx)));
  }
  QF_TRY(store_config(ctx, options));
  graph.extensions->put(std::move(index));
  return {};
}

VectorResult<EmbeddingLoad> EmbeddingLoad::begin(graph::WriteScope& scope,
                                                 VectorIndexOptions config, bool config_stored,
                                                 bool brings_embeddings) {
  const graph::GraphStore& store = scope.store();
  EmbeddingLoad load(scope);
  QF_ASSIGN_OR_RETURN(auto stored, read_config(store, scope.txn));
  load.options_ = stored.value_or(VectorIndexOptions{});
  QF_TRY(visit_embeddings(store, scope.txn,
                          [&](uint64_t, std::string_view bytes) -> graph::Result<bool> {
                            load.dimensions_ = bytes.size() / sizeof(float);
                            return false;
                          }));
  if (!config_stored && !brings_embeddings) return load;
  if (config == load.options_ && (stored || !config_stored)) return load;
  // A configuration the database was given is kept: a load made under
  // another one is refused, as configure_vector_index would be.
  if (stored) return std::unexpected(VectorError::already_configured(load.options_, config));
  if (load.dimensions_ != 0) {
    if (config == load.options_ || !brings_embeddings) return load;
    return std::unexpected(VectorError::already_configured(load.options_, config));
  }
  QF_TRY(put_config(scope, config));
  load.options_ = config;
  load.stamped_ = true;
  return load;
}

VectorResult<void> EmbeddingLoad::put(uint64_t node, std::span<const float> v) {
  if (auto no = refused(node, v)) return std::unexpected(std::move(*no));
  if (auto no = refuse_non_finite(v, "embedding")) return std::unexpected(std::move(*no));
  if (auto no = refuse_too_long(v, options_.metric, "embedding"))
    return std::unexpected(std::move(*no));
  if (dimensions_ != 0 && v.size() != dimensions_)
    return std::unexpected(VectorError::dimension_mismatch(dimensions_, v.size()));
  const graph::GraphStore& store = scope_->store();
  QF_ASSIGN_OR_RETURN(bool exists, node_exists(store, scope_->txn, node));
  if (!exists) return std::unexpected(VectorError(graph::GraphError::node_not_found(node)));
  auto put = scope_->txn.put(store.vectors, graph::id_key(node), encode_embedding(v));
  if (!put) return std::unexpected(VectorError(graph::GraphError::storage(put.error())));
  dimensions_ = v.size();
  if (!stamped_) {
    QF_TRY(put_stamp(*scope_));
    stamped_ = true;
  }
  return {};
}

VectorResult<std::vector<VectorHit>> search(const graph::Graph& graph, const lmdb::Txn* txn,
                                            std::span<const float> query,
                                            const VectorSearchOptions& options) {
  if (auto no = refuse_non_finite(query, "query vector")) return std::unexpected(std::move(*no));
  std::optional<lmdb::ReadTxn> own;
  if (!txn) {
    auto begun = graph.store->begin_read();
    if (!begun) return std::unexpected(VectorError(std::move(begun).error()));
    own.emplace(std::move(*begun));
    txn = &*own;
  }
  const BuildBudget budget{options.interrupt, options.threads, &graph};
  QF_ASSIGN_OR_RETURN(auto index, index_for(graph, *txn, budget));
  if (auto no = refuse_too_long(query, index->options().metric, "query vector"))
    return std::unexpected(std::move(*no));
  std::optional<Admission> admission;
  if (options.path != SearchPath::Index) {
    QF_ASSIGN_OR_RETURN(admission, AdmittedSets::of(graph)->admission(*graph.store, *txn, options));
    if (options.path == SearchPath::Exact || admission->exact(options.k))
      return exact_path(graph, *txn, *index, query, options, *admission);
  }
  QF_ASSIGN_OR_RETURN(auto hits, index->search(graph, *txn, query, options));
  // A filtered traversal can end before it meets every admitted node (the
  // graph's links among them may not reach them all), and a plain one can
  // miss a few nodes: an answer short of k ranks the admitted nodes exactly
  // instead, so a k that covers them all returns them all.
  if (hits.size() >= options.k) {
    // A walk the road was chosen for is checked against a sample of the
    // admitted nodes; a forced one answers as it walked.
    if (!admission || !filtered(options) || options.k == 0) return hits;
    QF_ASSIGN_OR_RETURN(bool missed, walk_missed_in(graph, *txn, *index, query, options, hits));
    if (!missed) return hits;
    return search_again(graph, *txn, *index, query, options, *admission, std::move(hits));
  }
  if (!admission) {
    QF_ASSIGN_OR_RETURN(admission, AdmittedSets::of(graph)->admission(*graph.store, *txn, options));
  }
  return exact_path(graph, *txn, *index, query, options, *admission);
}

}  // namespace quilfen::vector
