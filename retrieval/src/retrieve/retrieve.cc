/*
 * Runs a retrieval as a pipeline within one statement. retrieve_hybrid turns each active query
 * into a ranked node list, fuses the lists into ordered seeds and hands them to expand;
 * retrieve_vector goes straight from search hits to expand. Both therefore share the same handling
 * of node caps, seed scores and relationships. The first failing step ends the pipeline, and its
 * error comes back wrapped in a RetrievalError that records which layer failed.
 */
#include "retrieve/retrieve.h"

#include <algorithm>

#include "analytics/hop_expansion.h"
#include "base/try.h"
#include "graph/vector/vector_operations.h"

namespace quilfen::retrieve {

RetrievalError::Kind RetrievalError::kind() const {
  // The case numbers are positions in Cause: 1 GraphError, 2 VectorError, 3 TextSearchError. Kind
  // lists its values in another order, so the index can't simply be cast, and reordering Cause
  // means renumbering these cases.
  switch (cause_.index()) {
    case 1: return Kind::Storage;
    case 2: return Kind::Vector;
    case 3: return Kind::Text;
    default: return Kind::MissingQuery;
  }
}

const graph::GraphError* RetrievalError::graph_error() const {
  // This pointer leads into cause_, so it must not be used after the error object is gone or
  // reassigned.
  if (const auto* g = std::get_if<graph::GraphError>(&cause_)) return g;
  if (const auto* v = std::get_if<vector::VectorError>(&cause_))
    return v->graph_error() ? &*v->graph_error() : nullptr;
  if (const auto* t = std::get_if<fts::TextSearchError>(&cause_)) return t->graph_error();
  return nullptr;
}

std::string RetrievalError::display() const {
  if (const auto* g = std::get_if<graph::GraphError>(&cause_))
    return "underlying storage error: " + g->to_string();
  if (const auto* v = std::get_if<vector::VectorError>(&cause_))
    return "vector index error: " + v->to_string();
  if (const auto* t = std::get_if<fts::TextSearchError>(&cause_))
    return "text search error: " + t->display();
  // Reached when cause_ holds the monostate. An alternative added to Cause without a branch above
  // would also be reported with this text.
  return "at least one of the text query or the query vector is required";
}

namespace {

// Adds the time from its construction to its end to `into`.
class Stopwatch {
 public:
  // Keeps a reference, so the counter must outlive the stopwatch. The steady clock never runs
  // backwards, which keeps the unsigned conversion in the destructor valid.
  explicit Stopwatch(std::atomic<uint64_t>& into)
      : into_(into), start_(std::chrono::steady_clock::now()) {}
  // Being a destructor, this also runs on early error returns, so a failed search still has its
  // time counted.
  ~Stopwatch() {
    const auto spent = std::chrono::steady_clock::now() - start_;
    // Adds instead of storing: two retrievals of 3 ms and 4 ms on the same counters leave
    // 7,000,000. Relaxed order is enough because the sum publishes no other data.
    into_.fetch_add(
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
        std::memory_order_relaxed);
  }
  // A copy would add the same span a second time when it ended.
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  std::atomic<uint64_t>& into_;
  std::chrono::steady_clock::time_point start_;
};

// Needs ascending ids; on an unsorted list the binary search can miss an id that is present.
bool contains(const std::vector<uint64_t>& sorted, uint64_t id) {
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// The vector hits within the distance cap. Every hit uses up its position,
// so a hit beyond the cap leaves a gap in the ranks; a distance that is not
// a number never qualifies.
RetrievalOutcome<std::vector<RankedNode>> vector_ranks(const graph::StatementContext& ctx,
                                                       const lmdb::ReadTxn& txn,
                                                       std::span<const float> query, uint64_t k,
                                                       const std::optional<std::string>& label,
                                                       float max_distance) {
  vector::VectorSearchOptions options;
  options.k = k;
  options.label = label;
  options.interrupt = ctx.interrupt();
  options.threads = ctx.threads();
  auto hits = vector::search(ctx.graph(), &txn, query, options);
  if (!hits) return std::unexpected(RetrievalError::vector(std::move(hits).error()));
  std::vector<RankedNode> ranks;
  ranks.reserve(hits->size());
  for (size_t i = 0; i < hits->size(); ++i) {
    // The rank is the hit's position i, not the count kept so far: with a cap of 0.5, distances
    // 0.2, 0.7 and 0.4 give ranks 0 and 2. A distance equal to the cap is kept, and the default
    // cap still drops an infinite one.
    if ((*hits)[i].distance <= max_distance) ranks.push_back({(*hits)[i].node, i});
  }
  return ranks;
}

RetrievalOutcome<std::vector<RankedNode>> text_ranks(const graph::StatementContext& ctx,
                                                     const lmdb::ReadTxn& txn,
                                                     std::string_view text,
                                                     const HybridRetrievalConfig& config) {
  fts::TextSearchOptions options;
  options.txn = &txn;
  options.interrupt = ctx.interrupt();
  options.label = config.text_label;
  options.property = config.text_property;
  options.limit = static_cast<size_t>(config.text_k);
  auto hits = fts::text_search(*ctx.graph().store, text, options);
  if (!hits) return std::unexpected(RetrievalError::text(std::move(hits).error()));
  std::vector<RankedNode> ranks;
  ranks.reserve(hits->size());
  // Only the order of the text hits goes into fusion. With no cap on this side the ranks have no
  // gaps: three hits get 0, 1 and 2.
  for (size_t i = 0; i < hits->size(); ++i) ranks.push_back({(*hits)[i].node, i});
  return ranks;
}

// The relationships from one reached node to another (self-loops
// included), read in one read transaction. Each relationship sits in the
// outgoing adjacency of its source only, and the reached nodes are
// distinct, so no id repeats.
RetrievalOutcome<std::vector<uint64_t>> edges_among(const graph::GraphStore& store,
                                                    const lmdb::ReadTxn& txn,
                                                    const std::vector<uint64_t>& nodes) {
  std::vector<uint64_t> edges;
  if (nodes.empty()) return edges;
  for (uint64_t node : nodes) {
    auto entries = store.adjacency(txn, node, graph::Direction::Outgoing);
    if (!entries) return std::unexpected(RetrievalError::storage(std::move(entries).error()));
    for (const graph::AdjEntry& e : *entries) {
      // `nodes` is both the list walked and the lookup table, so it must be sorted. For nodes {1,
      // 2} and relationships 1->2, 1->5 and 2->2, the first and last are kept, and 1->5 is dropped
      // because 5 was not reached.
      if (contains(nodes, e.neighbor)) edges.push_back(e.edge_id);
    }
  }
  return edges;
}

// Expands the seeds (best first, so a node cap keeps the best) and builds
// the result: the reached nodes, the scores of the seeds among them and the
// relationships among them.
RetrievalOutcome<RetrievalResult> expand(const graph::StatementContext& ctx,
                                         const lmdb::ReadTxn& txn, const std::vector<Seed>& seeds,
                                         uint8_t hops, std::optional<uint64_t> max_nodes) {
  graph::Graph& g = ctx.graph();
  RetrievalResult out;
  // No seeds is a success with an empty, untruncated result, not an error.
  if (seeds.empty()) return out;
  std::vector<uint64_t> ids;
  ids.reserve(seeds.size());
  for (const Seed& s : seeds) ids.push_back(s.node);
  std::optional<size_t> cap;
  // A cap of 0 is passed on as a real cap and reaches nothing; only an absent value means
  // unlimited.
  if (max_nodes) cap = static_cast<size_t>(*max_nodes);
  auto expansion = analytics::expand_hops(ctx, ids, hops, cap);
  if (!expansion) return std::unexpected(RetrievalError::storage(std::move(expansion).error()));
  out.nodes = std::move(expansion->reached);
  out.truncated = expansion->truncated;
  // Positions follow node ids, so the reached ids come sorted; the lookups
  // below rely on it.
  if (!std::is_sorted(out.nodes.begin(), out.nodes.end()))
    std::sort(out.nodes.begin(), out.nodes.end());
  out.scores.reserve(seeds.size());
  for (const Seed& s : seeds) {
    // A seed the expansion left out, for instance because of the cap, gets no score, and a node
    // reached only over relationships has none either. emplace keeps the first entry, so if a node
    // is seeded twice the earlier score stands.
    if (contains(out.nodes, s.node)) out.scores.emplace(s.node, s.score);
  }
  auto edges = edges_among(*g.store, txn, out.nodes);
  if (!edges) return std::unexpected(std::move(edges).error());
  out.edges = std::move(*edges);
  return out;
}

// The statement's read transaction, which every part of a retrieval reads
// through.
RetrievalOutcome<const lmdb::ReadTxn*> statement_read(const graph::StatementContext& ctx) {
  // The pointer is borrowed from the statement; nothing here ends the transaction.
  auto txn = ctx.read_txn();
  if (!txn) return std::unexpected(RetrievalError::storage(std::move(txn).error()));
  return *txn;
}

}  // namespace

RetrievalOutcome<RetrievalResult> retrieve_hybrid(const graph::StatementContext& ctx,
                                                  std::span<const float> query_vector,
                                                  std::string_view text,
                                                  const HybridRetrievalConfig& config) {
  graph::StatementCounters& counters = ctx.counters();
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, statement_read(ctx));
  // A side with k 0 counts as absent even when its query is given: a text with text_k 0 and an
  // empty vector ends in the missing-query error.
  const bool use_vector = config.vector_k > 0 && !query_vector.empty();
  const bool use_text = config.text_k > 0 && !text.empty();
  if (!use_vector && !use_text) return std::unexpected(RetrievalError::missing_query());

  // A side that is not used leaves its list empty, so it adds 0 to every fused score.
  std::vector<RankedNode> by_vector, by_text;
  if (use_vector) {
    Stopwatch watch(counters.retrieval_vector_ns);
    auto r = vector_ranks(ctx, *txn, query_vector, config.vector_k, config.vector_label,
                          config.max_distance);
    if (!r) return std::unexpected(std::move(r).error());
    by_vector = std::move(*r);
  }
  if (use_text) {
    Stopwatch watch(counters.retrieval_text_ns);
    auto r = text_ranks(ctx, *txn, text, config);
    if (!r) return std::unexpected(std::move(r).error());
    by_text = std::move(*r);
  }
  std::vector<Seed> seeds;
  {
    // The enclosing braces end this watch before the expansion watch starts; otherwise expansion
    // time would count as fusion too.
    Stopwatch watch(counters.retrieval_fusion_ns);
    // With the default strategy, a node ranked 0 by vector and 2 by text scores 1/61 + 1/63, about
    // 0.0323.
    seeds = fuse(by_vector, config.vector_k, by_text, config.text_k, config.fusion);
  }
  // Destroyed only after the return value is built, so it covers the whole expansion.
  Stopwatch watch(counters.retrieval_expansion_ns);
  return expand(ctx, *txn, seeds, config.hops, config.max_nodes);
}

RetrievalOutcome<RetrievalResult> retrieve_vector(const graph::StatementContext& ctx,
                                                  std::span<const float> query_vector,
                                                  const VectorRetrievalConfig& config) {
  QF_ASSIGN_OR_RETURN(const lmdb::ReadTxn* txn, statement_read(ctx));
  // Unlike the hybrid form, this sets no label, does not check for an empty query vector and adds
  // nothing to the retrieval time counters itself.
  vector::VectorSearchOptions options;
  options.k = config.k;
  options.interrupt = ctx.interrupt();
  options.threads = ctx.threads();
  auto hits = vector::search(ctx.graph(), txn, query_vector, options);
  if (!hits) return std::unexpected(RetrievalError::vector(std::move(hits).error()));
  std::vector<Seed> seeds;
  seeds.reserve(hits->size());
  for (const vector::VectorHit& h : *hits) {
    // The score is the distance, so smaller is better, the reverse of a fused score. The seeds
    // stay in the order the search returned them, and that order decides which ones a node cap
    // keeps.
    if (h.distance <= config.max_distance) seeds.push_back({h.node, h.distance});
  }
  return expand(ctx, *txn, seeds, config.hops, config.max_nodes);
}

}  // namespace quilfen::retrieve
