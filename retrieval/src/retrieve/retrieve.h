// Hybrid retrieval: a query vector, a text query or both turned into a small
// subgraph.
//
// retrieve_hybrid seeds from the vector search (graph/vector) and the
// full-text search (graph/fts/fts_search), fuses the two rankings (fusion.h),
// expands the seeds best first over outgoing relationships with
// analytics::expand_hops, and returns the reached nodes, the relationships
// among them, the scores of the seeds the expansion kept and whether the
// node cap cut the result. retrieve_vector is the vector-only form; its
// scores are the seeds' distances.
//
// A side is used only when its query is not empty and its k is above 0; the
// vector side is searched first, so its error wins. Retrieval writes
// nothing and takes no lock of its own; every part of it reads the state
// the statement's read transaction sees, so a write committed meanwhile
// shows in no part of a result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "graph/error.h"
#include "graph/fts/fts_search.h"
#include "graph/graph.h"
#include "graph/statement.h"
#include "graph/vector/embeddings.h"
#include "lmdb/txn.h"
#include "retrieve/fusion.h"

namespace quilfen::retrieve {

// No distance cap: the largest finite 32-bit float.
inline constexpr float kNoDistanceCap = std::numeric_limits<float>::max();

struct HybridRetrievalConfig {
  uint64_t vector_k = 10;  // 0 turns the vector side off
  uint64_t text_k = 10;    // 0 turns the text side off
  std::optional<std::string> vector_label;
  std::optional<std::string> text_label;
  std::optional<std::string> text_property;
  float max_distance = kNoDistanceCap;  // farther vector hits are no seeds
  uint8_t hops = 2;
  std::optional<uint64_t> max_nodes;
  FusionStrategy fusion = RrfFusion{};
};

struct VectorRetrievalConfig {
  uint64_t k = 10;
  float max_distance = kNoDistanceCap;
  uint8_t hops = 2;
  std::optional<uint64_t> max_nodes;
};

struct RetrievalResult {
  std::vector<uint64_t> nodes;  // each once, ascending
  std::vector<uint64_t> edges;  // each once, grouped by source node
  std::unordered_map<uint64_t, float> scores;
  bool truncated = false;
};

class RetrievalError {
 public:
  enum class Kind { Storage, Vector, MissingQuery, Text };

  static RetrievalError storage(graph::GraphError e) { return RetrievalError(std::move(e)); }
  static RetrievalError vector(vector::VectorError e) { return RetrievalError(std::move(e)); }
  static RetrievalError text(fts::TextSearchError e) { return RetrievalError(std::move(e)); }
  static RetrievalError missing_query() { return RetrievalError(std::monostate{}); }

  Kind kind() const;
  // The storage error underneath, when there is one (of any kind).
  const graph::GraphError* graph_error() const;
  // The vector search's error (Vector only).
  const vector::VectorError* vector_error() const {
    return std::get_if<vector::VectorError>(&cause_);
  }
  // "underlying storage error: ...", "vector index error: ...",
  // "at least one of the text query or the query vector is required",
  // "text search error: ...".
  std::string display() const;

 private:
  using Cause =
      std::variant<std::monostate, graph::GraphError, vector::VectorError, fts::TextSearchError>;
  explicit RetrievalError(Cause c) : cause_(std::move(c)) {}
  Cause cause_;
};

template <typename T>
using RetrievalOutcome = std::expected<T, RetrievalError>;

// An empty query_vector or text means that side is absent. Every part of
// a retrieval reads the state the statement's read transaction sees. Where
// the time went is added to the statement's counters (retrieval_*_ns).
RetrievalOutcome<RetrievalResult> retrieve_hybrid(const graph::StatementContext& ctx,
                                                  std::span<const float> query_vector,
                                                  std::string_view text,
                                                  const HybridRetrievalConfig& config);

RetrievalOutcome<RetrievalResult> retrieve_vector(const graph::StatementContext& ctx,
                                                  std::span<const float> query_vector,
                                                  const VectorRetrievalConfig& config);

}  // namespace quilfen::retrieve
