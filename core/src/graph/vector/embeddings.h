// Stored embeddings and the vector configuration, the error of every vector
// operation, and the exact distances.
//
// Formats:
//   "meta"    key "vector_config" (13 bytes) -> 2 bytes: metric tag
//             (0 cosine, 1 L2, 2 dot), quantization tag (0 float32,
//             1 float16, 2 int8). Absent: {Cosine, Float32}.
//   "vectors" key = node id, 8 bytes big-endian -> the embedding's
//             components as IEEE-754 single floats, little-endian, in order
//             (value length 4 x dimensions; nothing else is kept).
//   "meta"    key "vector_stamp" (12 bytes) -> 8 bytes big-endian: the LMDB
//             transaction id of the last write of embeddings or of the
//             configuration, so readers of any process learn that the
//             stored embeddings changed. Absent: 0.
// An embedding is stored only for a node that exists (upsert_vector refuses
// any other id) and is deleted with its node.
// Every stored byte is checked: a wrong length or tag is a VectorError,
// never a crash.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/interrupt.h"
#include "base/try.h"
#include "graph/error.h"
#include "graph/graph.h"
#include "graph/node_indexes.h"
#include "graph/statement.h"
#include "json/value.h"
#include "lmdb/txn.h"

namespace quilfen::graph {
struct WriteScope;
}  // namespace quilfen::graph

namespace quilfen::vector {

enum class VectorMetric : uint8_t { Cosine = 0, L2 = 1, Dot = 2 };
enum class VectorQuantization : uint8_t { Float32 = 0, Float16 = 1, Int8 = 2 };

struct VectorIndexOptions {
  VectorMetric metric = VectorMetric::Cosine;
  VectorQuantization quantization = VectorQuantization::Float32;
  bool operator==(const VectorIndexOptions&) const = default;
  // "VectorIndexOptions { metric: Cosine, quantization: Float32 }"
  std::string debug_text() const;
};

const char* metric_name(VectorMetric m);
const char* quantization_name(VectorQuantization q);
// Names as the Python layer accepts them, already lower-cased ("ip" is
// the dot product too); nullopt for anything else.
std::optional<VectorMetric> metric_from_name(std::string_view name);
std::optional<VectorQuantization> quantization_from_name(std::string_view name);

// The error of every vector operation; to_string() is its display text.
class VectorError {
 public:
  enum class Kind : uint8_t {
    Storage,
    DimensionMismatch,
    AlreadyConfigured,
    Empty,
    Library,
    InvalidConfig,
    NotFinite
  };

  static VectorError storage(graph::GraphError e);
  static VectorError dimension_mismatch(uint64_t expected, uint64_t got);
  static VectorError already_configured(const VectorIndexOptions& current,
                                        const VectorIndexOptions& requested);
  static VectorError empty();
  static VectorError library(std::string message);
  static VectorError invalid_config(std::string message);
  // "<what> must hold finite numbers: component <i> is nan" (or inf,
  // -inf): a bad argument, refused before anything is stored or searched.
  static VectorError not_finite(std::string_view what, size_t index, float value);
  // "<what> must be short enough for l2 distances to stay finite: component
  // <i> takes its length past 4.6e18" (or dot): see refuse_too_long.
  static VectorError too_long(std::string_view what, size_t index, VectorMetric metric);
  // Lets graph::write report its own failures as VectorErrors.
  VectorError(graph::GraphError e);  // NOLINT(google-explicit-constructor)

  Kind kind() const { return kind_; }
  // The wrapped storage error (Storage only).
  const std::optional<graph::GraphError>& graph_error() const { return graph_; }
  std::string to_string() const;

 private:
  VectorError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // display text, except for Storage
  std::optional<graph::GraphError> graph_;
};

template <typename T>
using VectorResult = std::expected<T, VectorError>;

inline constexpr std::string_view kConfigKey = "vector_config";
// "meta" key "vector_stamp" -> 8 bytes, big-endian: the transaction id of
// the last write of embeddings or of the configuration (any process).
inline constexpr std::string_view kStampKey = "vector_stamp";

// The stamp in txn's state; 0 when none is stored.
VectorResult<uint64_t> read_stamp(const graph::GraphStore& store, const lmdb::Txn& txn);

// The stored configuration; nullopt when none is stored. Own read
// transaction, or the caller's.
VectorResult<std::optional<VectorIndexOptions>> read_config(const graph::GraphStore& store);
VectorResult<std::optional<VectorIndexOptions>> read_config(const graph::GraphStore& store,
                                                            const lmdb::Txn& txn);
// Writes the 2-byte record through the one write path, as a write of ctx's
// statement (publishes nothing).
graph::Result<void> store_config(const graph::StatementContext& ctx,
                                 const VectorIndexOptions& options);
// The same inside a running write, with the stamp.
graph::Result<void> put_config(graph::WriteScope& scope, const VectorIndexOptions& options);
// Stores the write's transaction id as the stamp: every write of embeddings
// or of the configuration does.
graph::Result<void> put_stamp(graph::WriteScope& scope);

// The stored bytes of a node's embedding, copied out of txn; nullopt when
// the node has none.
graph::Result<std::optional<std::string>> read_embedding_bytes(const graph::GraphStore& store,
                                                               const lmdb::Txn& txn, uint64_t id);

// Every (node id, value bytes) pair in ascending node-id order (own read
// transaction, or the caller's); a stop asked of `interrupt` (the
// statement's; null: none) ends it with GraphError::interrupted().
// Visits every (node id, value bytes) pair of txn's state in ascending
// node-id order; the bytes live as long as txn. The visitor answers whether
// to go on.
using EmbeddingVisitor = std::function<graph::Result<bool>(uint64_t id, std::string_view bytes)>;
graph::Result<void> visit_embeddings(const graph::GraphStore& store, const lmdb::Txn& txn,
                                     const EmbeddingVisitor& visit);
graph::Result<std::vector<std::pair<uint64_t, std::string>>> scan_embeddings(
    const graph::GraphStore& store);
graph::Result<std::vector<std::pair<uint64_t, std::string>>> scan_embeddings(
    const graph::GraphStore& store, const lmdb::Txn& txn, base::Interrupt* interrupt = nullptr);
// Whether at least one embedding is stored.
graph::Result<bool> any_embedding(const graph::GraphStore& store);
std::string encode_embedding(std::span<const float> v);
// VectorError::not_finite for the first component of v that is a NaN or an
// infinity (a number too large for a 32-bit float has become one), else
// nothing. Such a vector would rank anywhere under every metric.
std::optional<VectorError> refuse_non_finite(std::span<const float> v, std::string_view what);
// Under l2 and dot, VectorError::not_finite for a vector longer than
// kMaxMeasuredLength (naming the component whose square takes it past), else
// nothing: two vectors within that length have l2 and dot distances well
// inside the 32-bit range, in the native index's float sums as in
// exact_distance, where a longer one could make them infinite.
inline constexpr double kMaxMeasuredLength = 4.6e18;  // sqrt(FLT_MAX) / 4, rounded down
std::optional<VectorError> refuse_too_long(std::span<const float> v, VectorMetric metric,
                                           std::string_view what);
VectorResult<std::vector<float>> decode_embedding(std::string_view bytes);
// The vector a query-language value holds: a list of numbers, each read as
// a double and narrowed to a 32-bit float. The one reader of such vectors
// (query vectors of the top-k leaf and of the procedures, vector_dist()
// operands), so that they fail alike:
//   "<what> must be a list of numbers"
//   "<what> must hold numbers: component <i> is not a number"
//   "<what> must hold finite numbers: component <i> is nan" (or inf, -inf;
//   only with `finite`; a number beyond the 32-bit range becomes inf)
std::expected<std::vector<float>, std::string> vector_from_value(const Value& v,
                                                                 std::string_view what,
                                                                 bool finite);

// Exact distance of equally long vectors under a metric, summed in doubles
// and narrowed to a 32-bit float: cosine 1 - cos (clamped at 0; 1 for empty
// or zero-norm vectors), L2 the squared Euclidean distance, dot 1 - a.b.
// Every path that measures a node (vector_dist(), the index's re-scoring,
// the exact path through QueryDistance) uses the one body behind this, so
// it gets one distance, to the last bit, whichever path ran.
float exact_distance(VectorMetric metric, std::span<const float> a, std::span<const float> b);

// The exact distances of one query to many stored embeddings, read from
// their stored bytes (little-endian floats, as decode_embedding reads them)
// without decoding them into vectors; each equals exact_distance of the
// query and the decoded embedding, bit for bit. On a processor with AVX2 the
// sums run four lanes to an instruction, in the same lanes and order.
class QueryDistance {
 public:
  QueryDistance(VectorMetric metric, std::span<const float> query);
  // `bytes` holds exactly as many floats as the query (the caller checks).
  float operator()(std::string_view bytes) const;
  // out[i] = the distance of rows[i], each the start of as many stored
  // floats as the query holds; several rows at once where the processor
  // allows, each measured as operator() measures it. `squares`, when given,
  // holds square_sum of each row, which cosine then need not sum again.
  void measure(std::span<const char* const> rows, float* out,
               const double* squares = nullptr) const;
  // The sum of squares of n stored floats as the cosine's lanes sum it, to
  // the last bit.
  static double square_sum(const char* row, size_t n);

 private:
  VectorMetric metric_;
  std::vector<float> query_;
  std::vector<double> wide_query_;
  // The query's sum of squares, as the cosine's lanes sum it.
  double query_square_ = 0;
  bool wide_ = false;
};
// v scaled to length 1, its norm taken in doubles (a zero vector stays as
// it is): what the native index keeps under cosine, whose own sums are 32-bit
// and would overflow for components beyond about 1e19.
std::vector<float> unit_length(std::span<const float> v);

// fn(txn) inside the caller's transaction `txn`, or, when there is none, in
// a read transaction of its own.
template <typename T, typename Fn>
VectorResult<T> in_read_txn(const graph::GraphStore& store, const lmdb::Txn* txn, Fn&& fn) {
  if (txn) return fn(*txn);
  QF_ASSIGN_OR_RETURN(auto own, store.begin_read());
  return fn(own);
}

// The distance of the query language's vector_dist(): the lengths must
// agree; the stored metric applies (cosine when none is stored). `txn` is
// the caller's transaction, if it holds one.
VectorResult<float> distance(const graph::GraphStore& store, const lmdb::Txn* txn,
                             std::span<const float> a, std::span<const float> b);
// One node's stored embedding, or nullopt.
VectorResult<std::optional<std::vector<float>>> stored_embedding(const graph::GraphStore& store,
                                                                 const lmdb::Txn* txn, uint64_t id);

// The embeddings' part of every node write: a deleted node's embedding goes
// with it (embeddings_node_index.cc).
extern const node_indexes::NodeIndexKind kEmbeddingNodeIndex;

}  // namespace quilfen::vector
