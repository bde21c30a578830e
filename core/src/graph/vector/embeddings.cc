/*
 * Keeps node embeddings in storage and measures distances between them. A two-byte configuration
 * and a stamp sit in the store's meta table, and the embeddings sit in its vectors table as raw
 * float bytes under their node id. Writing the configuration writes the stamp in the same
 * transaction. Reads either take the caller's transaction or open one of their own, and then show
 * the latest committed state. Distances go through one scalar routine or an AVX2 one that adds in
 * the same order, so both give the same bits; QueryDistance chooses between them once, when it is
 * built.
 */
#include "graph/vector/embeddings.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/ascii.h"
#include "base/try.h"
#include "graph/keys.h"
#include "graph/write.h"

namespace quilfen::vector {

namespace {
// Floats are moved to and from storage with memcpy and no byte swap, so on a big-endian host every
// component would be read with its bytes reversed.
static_assert(std::endian::native == std::endian::little,
              "embeddings are stored little-endian and copied as they are");
}  // namespace

const char* metric_name(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine: return "Cosine";
    case VectorMetric::L2: return "L2";
    case VectorMetric::Dot: return "Dot";
  }
  // Reached only by a value outside the enum. read_config refuses unknown tags before they are
  // cast, so a stored byte does not lead here.
  return "Cosine";
}

const char* quantization_name(VectorQuantization q) {
  switch (q) {
    case VectorQuantization::Float32: return "Float32";
    case VectorQuantization::Float16: return "Float16";
    case VectorQuantization::Int8: return "Int8";
  }
  return "Float32";
}

// The match is exact and case-sensitive: "Cosine" gives nullopt. The names of metric_name, once
// lower-cased, are all accepted here, and "ip" is a second spelling of dot.
std::optional<VectorMetric> metric_from_name(std::string_view name) {
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "l2") return VectorMetric::L2;
  if (name == "dot" || name == "ip") return VectorMetric::Dot;
  return std::nullopt;
}

std::optional<VectorQuantization> quantization_from_name(std::string_view name) {
  if (name == "float32") return VectorQuantization::Float32;
  if (name == "float16") return VectorQuantization::Float16;
  if (name == "int8") return VectorQuantization::Int8;
  return std::nullopt;
}

std::string VectorIndexOptions::debug_text() const {
  return std::string("VectorIndexOptions { metric: ") + metric_name(metric) +
         ", quantization: " + quantization_name(quantization) + " }";
}

// ---- VectorError

VectorError::VectorError(graph::GraphError e) : kind_(Kind::Storage), graph_(std::move(e)) {}

VectorError VectorError::storage(graph::GraphError e) { return VectorError(std::move(e)); }

VectorError VectorError::dimension_mismatch(uint64_t expected, uint64_t got) {
  return VectorError(Kind::DimensionMismatch, "dimension mismatch: index expects " +
                                                  std::to_string(expected) + ", got " +
                                                  std::to_string(got));
}

VectorError VectorError::already_configured(const VectorIndexOptions& current,
                                            const VectorIndexOptions& requested) {
  // Names the call that does the rebuild, with the requested names as the
  // Python method takes them.
  const std::string call =
      "configure_vector_index('" + base::ascii_lower(metric_name(requested.metric)) + "', '" +
      base::ascii_lower(quantization_name(requested.quantization)) + "', reindex=True)";
  // With Dot and Int8 requested, the suggested call reads configure_vector_index('dot', 'int8',
  // reindex=True).
  return VectorError(Kind::AlreadyConfigured, "vector index already configured (" +
                                                  current.debug_text() + "); cannot change to " +
                                                  requested.debug_text() +
                                                  " while vectors exist, use " + call +
                                                  " to rebuild under the new configuration");
}

VectorError VectorError::empty() {
  return VectorError(Kind::Empty,
                     "vector index is empty: this graph has no stored embeddings, upsert vectors "
                     "before searching");
}

VectorError VectorError::library(std::string message) {
  return VectorError(Kind::Library, "usearch library fault: " + message);
}

VectorError VectorError::invalid_config(std::string message) {
  return VectorError(Kind::InvalidConfig, "invalid vector configuration: " + message);
}

VectorError VectorError::not_finite(std::string_view what, size_t index, float value) {
  // NaN has to be tested first: it compares false with 0, so it would otherwise be shown as
  // "-inf".
  const char* shown = std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
  return VectorError(Kind::NotFinite, std::string(what) + " must hold finite numbers: component " +
                                          std::to_string(index) + " is " + shown);
}

// Shares Kind::NotFinite with not_finite, so a caller that looks only at the kind treats both
// alike. The bound in the text is written out by hand and has to follow kMaxMeasuredLength if that
// changes.
VectorError VectorError::too_long(std::string_view what, size_t index, VectorMetric metric) {
  return VectorError(Kind::NotFinite, std::string(what) + " must be short enough for " +
                                          base::ascii_lower(metric_name(metric)) +
                                          " distances to stay finite: component " +
                                          std::to_string(index) + " takes its length past 4.6e18");
}

// Reports the first offending component and stops there; an empty vector passes.
std::optional<VectorError> refuse_non_finite(std::span<const float> v, std::string_view what) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (!std::isfinite(v[i])) return VectorError::not_finite(what, i, v[i]);
  }
  return std::nullopt;
}

std::optional<VectorError> refuse_too_long(std::span<const float> v, VectorMetric metric,
                                           std::string_view what) {
  // Cosine divides by both lengths, so long vectors do not make it overflow. L2 and dot are
  // narrowed to a 32-bit float at the end: with both lengths at most 4.6e18, the squared L2
  // distance is at most (9.2e18)^2, about 8.5e37, below the largest float of about 3.4e38.
  if (metric == VectorMetric::Cosine) return std::nullopt;
  constexpr double kMaxSquare = kMaxMeasuredLength * kMaxMeasuredLength;
  double square = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    // The square is taken in doubles, where even the largest float's square (about 1.2e77) fits.
    // The sum never falls, so the component that takes it past the bound is the one reported. A
    // length exactly at the bound passes, while a NaN fails the comparison below and is refused.
    square += static_cast<double>(v[i]) * v[i];
    if (square <= kMaxSquare) continue;
    return VectorError::too_long(what, i, metric);
  }
  return std::nullopt;
}

// graph_ is read only behind the test for Kind::Storage, as the other kinds are built from a text.
// The two special cases must stay ahead of the general storage line, which would otherwise put its
// prefix before them.
std::string VectorError::to_string() const {
  // A missing node is the caller's mistake, not a storage fault: its text
  // is the one every node method gives.
  if (kind_ == Kind::Storage && graph_->kind() == graph::GraphError::Kind::NodeNotFound)
    return graph_->to_string();
  // Nor is a stop: it reads as every interrupted statement's.
  if (kind_ == Kind::Storage && graph_->kind() == graph::GraphError::Kind::Interrupted)
    return graph_->to_string();
  if (kind_ == Kind::Storage) return "underlying storage error: " + graph_->to_string();
  return text_;
}

// ---- configuration

VectorResult<std::optional<VectorIndexOptions>> read_config(const graph::GraphStore& store,
                                                            const lmdb::Txn& txn) {
  auto got = txn.get(store.meta, kConfigKey);
  if (!got) return std::unexpected(VectorError(graph::GraphError::storage(got.error())));
  // A missing key means that no configuration was ever stored. That is a normal answer, kept apart
  // from a failed read.
  if (!*got) return std::nullopt;
  std::string_view v = **got;
  if (v.size() != 2)
    return std::unexpected(
        VectorError::library("vector config must be 2 bytes, got " + std::to_string(v.size())));
  // Going through uint8_t keeps a byte such as 0xFF at 255, where a signed char would give -1, so
  // the upper bound below is enough to refuse it.
  auto metric = static_cast<uint8_t>(v[0]);
  auto quantization = static_cast<uint8_t>(v[1]);
  // Both tags are checked before the casts, so that no value without an enumerator reaches the
  // switches on metric and quantization. A further enumerator needs its limit raised here, or its
  // stored configuration is refused.
  if (metric > 2)
    return std::unexpected(
        VectorError::library("unknown vector metric tag " + std::to_string(metric)));
  if (quantization > 2)
    return std::unexpected(
        VectorError::library("unknown vector quantization tag " + std::to_string(quantization)));
  return VectorIndexOptions{static_cast<VectorMetric>(metric),
                            static_cast<VectorQuantization>(quantization)};
}

// Opens its own transaction, so it does not see what a write still in progress has put. A caller
// that already holds a transaction should pass it to the other overload to stay on one state.
VectorResult<std::optional<VectorIndexOptions>> read_config(const graph::GraphStore& store) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return read_config(store, txn);
}

graph::Result<void> put_config(graph::WriteScope& scope, const VectorIndexOptions& options) {
  const char bytes[2] = {static_cast<char>(options.metric),
                         static_cast<char>(options.quantization)};
  // The length is given explicitly: the two bytes have no terminator, and a tag of 0 would end a C
  // string early.
  auto put = scope.txn.put(scope.store().meta, kConfigKey, std::string_view(bytes, 2));
  if (!put) return graph::storage_failure(put.error());
  return put_stamp(scope);
}

// Writes into the caller's transaction and does not commit, so the stamp becomes visible together
// with the change it announces, or not at all. Calling it again in the same transaction stores the
// same id and does no harm.
graph::Result<void> put_stamp(graph::WriteScope& scope) {
  // Other processes' indexes learn of the change from the stamp.
  auto stamped = scope.txn.put(scope.store().meta, kStampKey, graph::id_key(scope.txn.id()));
  if (!stamped) return graph::storage_failure(stamped.error());
  return {};
}

graph::Result<void> store_config(const graph::StatementContext& ctx,
                                 const VectorIndexOptions& options) {
  // The configuration is no graph change: nothing is recorded, so nothing
  // is published.
  return graph::write(ctx, [&](graph::WriteScope& scope) { return put_config(scope, options); });
}

VectorResult<uint64_t> read_stamp(const graph::GraphStore& store, const lmdb::Txn& txn) {
  auto got = txn.get(store.meta, kStampKey);
  if (!got) return std::unexpected(VectorError(graph::GraphError::storage(got.error())));
  // A store that was never stamped is valid and reads as stamp 0.
  if (!*got) return uint64_t{0};
  // get_be64 is given only a pointer and cannot check the length itself, so a value of any other
  // size is refused first.
  if ((*got)->size() != 8)
    return std::unexpected(VectorError::library("vector stamp must be 8 bytes, got " +
                                                std::to_string((*got)->size())));
  return graph::get_be64((*got)->data());
}

// ---- embeddings

graph::Result<std::optional<std::string>> read_embedding_bytes(const graph::GraphStore& store,
                                                               const lmdb::Txn& txn, uint64_t id) {
  auto got = txn.get(store.vectors, graph::id_key(id));
  if (!got) return graph::storage_failure(got.error());
  if (!*got) return std::nullopt;
  // The value is copied because LMDB's view of it lasts no longer than the transaction; the
  // returned string may outlive it.
  return std::string(**got);
}

graph::Result<std::vector<std::pair<uint64_t, std::string>>> scan_embeddings(
    const graph::GraphStore& store) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  return scan_embeddings(store, txn);
}

// Walks the table with a cursor in key order, which is ascending node id because the keys are
// big-endian. The walk ends in success at the end of the table or when visit returns false, and in
// failure on a storage error, a short key or an error from visit.
graph::Result<void> visit_embeddings(const graph::GraphStore& store, const lmdb::Txn& txn,
                                     const EmbeddingVisitor& visit) {
  auto cur = lmdb::Cursor::open(txn, store.vectors);
  if (!cur) return graph::storage_failure(cur.error());
  for (auto e = cur->first();; e = cur->next()) {
    if (!e) return graph::storage_failure(e.error());
    if (!*e) return {};
    std::string_view key = (*e)->first;
    if (key.size() < 8)
      return std::unexpected(graph::GraphError::decode("vector key shorter than 8 bytes"));
    // The bytes passed to visit are a view into the transaction's pages, not a copy, so a visitor
    // that keeps them must copy them, as scan_embeddings does.
    QF_ASSIGN_OR_RETURN(bool more, visit(graph::get_be64(key.data()), (*e)->second));
    if (!more) return {};
  }
}

graph::Result<std::vector<std::pair<uint64_t, std::string>>> scan_embeddings(
    const graph::GraphStore& store, const lmdb::Txn& txn, base::Interrupt* interrupt) {
  std::vector<std::pair<uint64_t, std::string>> out;
  QF_TRY(
      visit_embeddings(store, txn, [&](uint64_t id, std::string_view bytes) -> graph::Result<bool> {
        // out.size() is the number of rows taken so far, which serves as the position for the
        // interrupt check. A stop comes back as an error, and the rows already copied are dropped.
        QF_TRY(graph::check_interrupt_at(interrupt, out.size()));
        out.emplace_back(id, std::string(bytes));
        return true;
      }));
  return out;
}

graph::Result<bool> any_embedding(const graph::GraphStore& store) {
  QF_ASSIGN_OR_RETURN(auto txn, store.begin_read());
  auto cur = lmdb::Cursor::open(txn, store.vectors);
  if (!cur) return graph::storage_failure(cur.error());
  auto first = cur->first();
  if (!first) return graph::storage_failure(first.error());
  // Looking at the first entry is enough, so the cost does not grow with the number of embeddings.
  return first->has_value();
}

std::string encode_embedding(std::span<const float> v) {
  std::string out(v.size() * sizeof(float), '\0');
  // An empty span may have a null data pointer, which memcpy must not be given even for zero
  // bytes. Three floats become 12 bytes.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}

VectorResult<std::vector<float>> decode_embedding(std::string_view bytes) {
  // 12 bytes decode to three floats and 10 bytes are refused. Zero bytes pass and give an empty
  // vector; whether the length suits the index is not checked here.
  if (bytes.size() % sizeof(float) != 0)
    return std::unexpected(
        VectorError::library("stored embedding byte length must be divisible by 4, got " +
                             std::to_string(bytes.size())));
  std::vector<float> out(bytes.size() / sizeof(float));
  // Copied rather than read through a float pointer, because stored bytes need not be aligned for
  // floats.
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

std::expected<std::vector<float>, std::string> vector_from_value(const Value& v,
                                                                 std::string_view what,
                                                                 bool finite) {
  if (!v.is_list()) return std::unexpected(std::string(what) + " must be a list of numbers");
  std::vector<float> out;
  out.reserve(v.as_list().size());
  for (const Value& item : v.as_list()) {
    // One float is pushed per item, so out.size() is the index of the item at hand.
    if (!item.is_number())
      return std::unexpected(std::string(what) + " must hold numbers: component " +
                             std::to_string(out.size()) + " is not a number");
    out.push_back(static_cast<float>(item.number_as_double()));
  }
  if (!finite) return out;
  // The test runs on the narrowed floats, not on the input numbers: 1e39 is finite as a double but
  // becomes infinite as a 32-bit float.
  if (auto no = refuse_non_finite(out, what)) return std::unexpected(no->to_string());
  return out;
}

// ---- distances

namespace {

// Four running sums of each of M terms over the components (component i
// goes to sum i % 4), so that the additions do not wait on one another,
// added up in one fixed order at the end. terms(i, acc) adds component i's
// M terms to acc[0..M).
template <size_t M, typename Terms>
std::array<double, M> lane_sums(size_t n, Terms terms) {
  // With n = 6, components 0 to 3 go to sums 0 to 3, then 4 goes to sum 0 and 5 to sum 1.
  // Floating-point addition depends on its order, so changing the lane count or the grouping
  // changes the last bits of distances, and the AVX2 code would have to change with it.
  double s[4][M] = {};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (size_t j = 0; j < 4; ++j) terms(i + j, s[j]);
  }
  // i is a multiple of four here, so j starting from 0 equals i % 4.
  for (size_t j = 0; i < n; ++i, ++j) terms(i, s[j]);
  std::array<double, M> out;
  for (size_t m = 0; m < M; ++m) out[m] = ((s[0][m] + s[1][m]) + s[2][m]) + s[3][m];
  return out;
}

// The one body of every exact distance: vector_dist(), the index's
// re-scoring and the exact path all measure through it, so a node gets one
// distance, to the last bit, whichever of them measured it. a(i) and b(i)
// are component i of each vector as a double. The sums run in doubles: a
// finite 32-bit vector's squares and products never overflow there, so a
// vector like [1e19, ...] keeps its direction under cosine instead of
// reading as one of infinite norm. The result is narrowed once at the end.
// Every formula is symmetric in a and b, bit for bit.
template <typename A, typename B>
float measured_distance(VectorMetric metric, size_t n, A a, B b) {
  switch (metric) {
    case VectorMetric::L2: {
      auto [sum] = lane_sums<1>(n, [&](size_t i, double* acc) {
        const double d = a(i) - b(i);
        acc[0] += d * d;
      });
      // This is the squared distance; no root is taken. [1, 2] and [4, 6] give 9 + 16 = 25.
      return static_cast<float>(sum);
    }
    case VectorMetric::Dot: {
      auto [dot] = lane_sums<1>(n, [&](size_t i, double* acc) { acc[0] += a(i) * b(i); });
      // Subtracted from one so that a larger product means a smaller distance, as with the other
      // metrics. The result is negative once the product exceeds 1.
      return static_cast<float>(1.0 - dot);
    }
    case VectorMetric::Cosine: break;
  }
  auto [dot, na, nb] = lane_sums<3>(n, [&](size_t i, double* acc) {
    const double x = a(i), y = b(i);
    acc[0] += x * y;
    acc[1] += x * x;
    acc[2] += y * y;
  });
  // A zero vector has no direction, so its distance to anything is 1, the same as between
  // perpendicular vectors. Writing the tests as !(x > 0) also catches NaN.
  if (n == 0 || !(na > 0) || !(nb > 0)) return 1.0f;
  const double d = 1.0 - dot / (std::sqrt(na) * std::sqrt(nb));
  // Rounding can take the distance of two parallel vectors slightly below zero, so it is clamped.
  // finish_lanes repeats these last steps, and a change to one must be made in the other to keep
  // their results equal.
  return d < 0 ? 0.0f : static_cast<float>(d);
}

}  // namespace

// Measures only as many components as the shorter vector has and ignores the rest of the longer
// one. A caller for whom different lengths are an error has to compare them first, as distance()
// does.
float exact_distance(VectorMetric metric, std::span<const float> a, std::span<const float> b) {
  return measured_distance(
      metric, std::min(a.size(), b.size()), [&](size_t i) { return static_cast<double>(a[i]); },
      [&](size_t i) { return static_cast<double>(b[i]); });
}

namespace {

// The lane sums of measured_distance four lanes at a time, on AVX2: lane j
// of each register takes components i with i % 4 == j, as lane_sums does,
// each product rounded before its addition (no fused multiply-add is
// enabled here), and the tail and the final additions run in the same
// order; so the result equals measured_distance's to the last bit. Each
// lane is one chain of additions, so R rows are measured side by side for
// the chains to overlap. `q` is the query in doubles, `q_square` the lane
// sum of its squares (cosine).

// The tail past the last multiple of four and the final formula, on the
// lane sums a0 (the dot product, or the squared differences under l2) and
// a1 (the row's squares).
float finish_lanes(VectorMetric metric, const double* q, double q_square, size_t n, const char* y,
                   double* a0, double* a1, const double* row_square) {
  // n & ~3 rounds down to a multiple of four: for n = 7 the tail is components 4, 5 and 6, which
  // go to lanes 0, 1 and 2.
  for (size_t i = n & ~size_t{3}, j = 0; i < n; ++i, ++j) {
    float f;
    std::memcpy(&f, y + i * sizeof(float), sizeof f);
    const double b = f;
    if (metric == VectorMetric::L2) {
      const double d = q[i] - b;
      a0[j] += d * d;
    } else {
      a0[j] += q[i] * b;
      if (!row_square) a1[j] += b * b;
    }
  }
  const double first = ((a0[0] + a0[1]) + a0[2]) + a0[3];
  if (metric == VectorMetric::L2) return static_cast<float>(first);
  if (metric == VectorMetric::Dot) return static_cast<float>(1.0 - first);
  // A given row_square stands in for the sum over a1, so it must come from square_sum on the same
  // row and the same n. That function adds in the same lane order, so the distance is the same
  // either way.
  const double nb = row_square ? *row_square : ((a1[0] + a1[1]) + a1[2]) + a1[3];
  if (n == 0 || !(q_square > 0) || !(nb > 0)) return 1.0f;
  const double d = 1.0 - first / (std::sqrt(q_square) * std::sqrt(nb));
  return d < 0 ? 0.0f : static_cast<float>(d);
}

#if defined(__x86_64__)
// The target attribute compiles this one function for AVX2 whatever the rest of the build allows,
// so it may be called only when wide_available() is true. Each s0[r] holds the four running sums
// of products or squared differences of row r, and s1[r] those of the row's squares.
template <size_t R>
__attribute__((target("avx2"))) void wide_distances(VectorMetric metric, const double* q,
                                                    double q_square, size_t n,
                                                    const char* const* rows, float* out,
                                                    const double* squares) {
  __m256d s0[R], s1[R];
  const float* y[R];
  for (size_t r = 0; r < R; ++r) {
    s0[r] = _mm256_setzero_pd();
    s1[r] = _mm256_setzero_pd();
    y[r] = reinterpret_cast<const float*>(rows[r]);  // unaligned loads only
  }
  const size_t whole = n & ~size_t{3};
  if (metric == VectorMetric::L2) {
    for (size_t i = 0; i < whole; i += 4) {
      const __m256d a = _mm256_loadu_pd(q + i);
      for (size_t r = 0; r < R; ++r) {
        // Loads four floats and widens them to doubles before any arithmetic, as the scalar path
        // does.
        const __m256d d = _mm256_sub_pd(a, _mm256_cvtps_pd(_mm_loadu_ps(y[r] + i)));
        s0[r] = _mm256_add_pd(s0[r], _mm256_mul_pd(d, d));
      }
    }
  } else if (metric == VectorMetric::Dot || squares) {
    // Dot, or cosine of rows whose sums of squares are known: the products
    // alone.
    for (size_t i = 0; i < whole; i += 4) {
      const __m256d a = _mm256_loadu_pd(q + i);
      for (size_t r = 0; r < R; ++r) {
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(y[r] + i));
        s0[r] = _mm256_add_pd(s0[r], _mm256_mul_pd(a, b));
      }
    }
  } else {
    for (size_t i = 0; i < whole; i += 4) {
      const __m256d a = _mm256_loadu_pd(q + i);
      for (size_t r = 0; r < R; ++r) {
        const __m256d b = _mm256_cvtps_pd(_mm_loadu_ps(y[r] + i));
        s0[r] = _mm256_add_pd(s0[r], _mm256_mul_pd(a, b));
        s1[r] = _mm256_add_pd(s1[r], _mm256_mul_pd(b, b));
      }
    }
  }
  // s1 is still zero unless cosine had to add up the squares itself. That is harmless:
  // finish_lanes reads a1 only for cosine without a known row square.
  for (size_t r = 0; r < R; ++r) {
    alignas(32) double a0[4], a1[4];
    _mm256_store_pd(a0, s0[r]);
    _mm256_store_pd(a1, s1[r]);
    out[r] = finish_lanes(metric, q, q_square, n, rows[r], a0, a1,
                          squares && metric == VectorMetric::Cosine ? squares + r : nullptr);
  }
}

// Asks the processor at run time, so one binary runs with or without AVX2.
bool wide_available() { return __builtin_cpu_supports("avx2"); }
#else
// Lets the callers compile on other processors. It leaves out unset, but QueryDistance takes wide_
// from the function below, which is false here, and so does not call it.
template <size_t R>
void wide_distances(VectorMetric, const double*, double, size_t, const char* const*, float*,
                    const double*) {}
bool wide_available() { return false; }
#endif

}  // namespace

// Keeps the query twice: as floats for the scalar path, and as doubles so that the AVX2 loop need
// not widen it again for each row.
QueryDistance::QueryDistance(VectorMetric metric, std::span<const float> query)
    : metric_(metric),
      query_(query.begin(), query.end()),
      wide_query_(query.begin(), query.end()),
      wide_(wide_available()) {
  // Summed with lane_sums, not a plain loop, so that it has the same bits as the sum
  // measured_distance forms for the query.
  auto [square] = lane_sums<1>(query.size(), [&](size_t i, double* acc) {
    const double x = query[i];
    acc[0] += x * x;
  });
  query_square_ = square;
}

// bytes must hold at least as many floats as the query. Its length is not looked at here, so
// callers settle that beforehand.
float QueryDistance::operator()(std::string_view bytes) const {
  const char* stored = bytes.data();
  if (wide_) {
    float out;
    wide_distances<1>(metric_, wide_query_.data(), query_square_, query_.size(), &stored, &out,
                      nullptr);
    return out;
  }
  return measured_distance(
      metric_, query_.size(), [&](size_t i) { return static_cast<double>(query_[i]); },
      [&](size_t i) {
        float y;
        std::memcpy(&y, stored + i * sizeof(float), sizeof y);
        return static_cast<double>(y);
      });
}

// Each entry of rows points to a row as long as the query, out has room for one distance per row,
// and squares, when given, is parallel to rows. With AVX2, ten rows are measured as 0 to 3 and 4
// to 7 together, then 8 and 9 one at a time.
void QueryDistance::measure(std::span<const char* const> rows, float* out,
                            const double* squares) const {
  size_t i = 0;
  if (wide_) {
    const size_t n = query_.size();
    for (; i + 4 <= rows.size(); i += 4)
      wide_distances<4>(metric_, wide_query_.data(), query_square_, n, rows.data() + i, out + i,
                        squares ? squares + i : nullptr);
  }
  // Takes the rows left over from the groups of four, or all of them without AVX2. The known
  // squares are not used here; cosine adds them up again and reaches the same value.
  for (; i < rows.size(); ++i) out[i] = (*this)(std::string_view(rows[i], query_.size() * 4));
}

// Uses the lane order of the distance routines, so a sum kept from here can replace the one they
// would compute. A row of [3, 4] gives 25.
double QueryDistance::square_sum(const char* row, size_t n) {
  auto [square] = lane_sums<1>(n, [&](size_t i, double* acc) {
    float y;
    std::memcpy(&y, row + i * sizeof(float), sizeof y);
    const double x = y;
    acc[0] += x * x;
  });
  return square;
}

std::vector<float> unit_length(std::span<const float> v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  std::vector<float> out(v.begin(), v.end());
  // A zero vector cannot be scaled to length one and is returned unchanged, which also avoids
  // dividing by zero. Otherwise [3, 4] has norm 5 and becomes [0.6, 0.8].
  if (!(sum > 0)) return out;
  const double norm = std::sqrt(sum);
  for (float& x : out) x = static_cast<float>(x / norm);
  return out;
}

VectorResult<float> distance(const graph::GraphStore& store, const lmdb::Txn* txn,
                             std::span<const float> a, std::span<const float> b) {
  // Checked before storage is touched, and needed because exact_distance would silently measure
  // only the shared components.
  if (a.size() != b.size())
    return std::unexpected(VectorError::dimension_mismatch(a.size(), b.size()));
  QF_ASSIGN_OR_RETURN(auto config,
                      (in_read_txn<std::optional<VectorIndexOptions>>(
                          store, txn, [&](const lmdb::Txn& t) { return read_config(store, t); })));
  // Without a stored configuration the metric is cosine.
  return exact_distance(config ? config->metric : VectorMetric::Cosine, a, b);
}

VectorResult<std::optional<std::vector<float>>> stored_embedding(const graph::GraphStore& store,
                                                                 const lmdb::Txn* txn,
                                                                 uint64_t id) {
  return in_read_txn<std::optional<std::vector<float>>>(
      store, txn, [&](const lmdb::Txn& t) -> VectorResult<std::optional<std::vector<float>>> {
        QF_ASSIGN_OR_RETURN(auto bytes, read_embedding_bytes(store, t, id));
        // A node without an embedding gives nullopt, while bytes that do not decode give an error.
        if (!bytes) return std::nullopt;
        QF_ASSIGN_OR_RETURN(auto v, decode_embedding(*bytes));
        return std::optional<std::vector<float>>(std::move(v));
      });
}

}  // namespace quilfen::vector
