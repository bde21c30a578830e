#include "graphblas/lib.h"

#include <algorithm>
#include <mutex>

namespace quilfen::graphblas {

std::string call_error(std::string_view call, GrB_Info info) {
  return std::string(call) + " failed: GrB_Info=" + std::to_string(static_cast<int>(info));
}

GrB_Info init_once() {
  static std::once_flag once;
  static GrB_Info result = GrB_PANIC;
  std::call_once(once, [] { result = GrB_init(GrB_NONBLOCKING); });
  return result;
}

Result<void> set_thread_count(int threads) {
  return check(GxB_Global_Option_set(GxB_GLOBAL_NTHREADS, threads),
               "GxB_Global_Option_set(GxB_NTHREADS)");
}

SparseMatrix& SparseMatrix::operator=(SparseMatrix&& o) noexcept {
  if (this != &o) {
    if (m_) GrB_Matrix_free(&m_);
    m_ = o.m_;
    o.m_ = nullptr;
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}

SparseMatrix::~SparseMatrix() {
  if (m_) GrB_Matrix_free(&m_);
}

Result<SparseMatrix> SparseMatrix::create(ContextRef ctx, GrB_Type type, uint64_t rows,
                                          uint64_t cols) {
  GrB_Matrix m = nullptr;
  if (GrB_Info info = GrB_Matrix_new(&m, type, rows, cols); info != GrB_SUCCESS)
    return std::unexpected(call_error("GrB_Matrix_new", info));
  return SparseMatrix(m, std::move(ctx));
}

SparseVector& SparseVector::operator=(SparseVector&& o) noexcept {
  if (this != &o) {
    if (v_) GrB_Vector_free(&v_);
    v_ = o.v_;
    o.v_ = nullptr;
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}

SparseVector::~SparseVector() {
  if (v_) GrB_Vector_free(&v_);
}

Result<SparseVector> SparseVector::create(ContextRef ctx, GrB_Type type, uint64_t n) {
  GrB_Vector v = nullptr;
  if (GrB_Info info = GrB_Vector_new(&v, type, n); info != GrB_SUCCESS)
    return std::unexpected(call_error("GrB_Vector_new", info));
  return SparseVector(v, std::move(ctx));
}

namespace {

// A vector of size n holding the pairs, built with `build` and the duplicate
// operator `dup`. An empty list builds nothing: the library refuses the null
// arrays an empty list may hand it, and a new vector is already empty.
template <typename T, typename Build>
Result<SparseVector> build_vector(ContextRef ctx, GrB_Type type, uint64_t n,
                                  std::span<const GrB_Index> indices, std::span<const T> values,
                                  Build build, GrB_BinaryOp dup) {
  auto v = SparseVector::create(std::move(ctx), type, n);
  if (!v) return v;
  const size_t count = std::min(indices.size(), values.size());
  if (count == 0) return v;
  GrB_Info info = build(v->get(), indices.data(), values.data(), count, dup);
  if (info != GrB_SUCCESS) return std::unexpected(call_error("GrB_Vector_build", info));
  return v;
}

}  // namespace

Result<SparseVector> SparseVector::from_tuples(ContextRef ctx, uint64_t n,
                                               std::span<const GrB_Index> indices,
                                               std::span<const int32_t> values) {
  return build_vector(std::move(ctx), GrB_INT32, n, indices, values, GrB_Vector_build_INT32,
                      GrB_FIRST_INT32);
}

Result<SparseVector> SparseVector::from_tuples_f32(ContextRef ctx, uint64_t n,
                                                   std::span<const GrB_Index> indices,
                                                   std::span<const float> values) {
  return build_vector(std::move(ctx), GrB_FP32, n, indices, values, GrB_Vector_build_FP32,
                      GrB_FIRST_FP32);
}

Result<GrB_Index> SparseVector::nvals() const {
  GrB_Index k = 0;
  if (GrB_Info info = GrB_Vector_nvals(&k, v_); info != GrB_SUCCESS)
    return std::unexpected(call_error("GrB_Vector_nvals", info));
  return k;
}

namespace {

// Indices (and values, when `values` is not null) of a vector through the
// typed extraction call `extract`.
template <typename T, typename Extract>
Result<void> extract(GrB_Vector v, std::vector<GrB_Index>& indices, std::vector<T>* values,
                     Extract extract_call) {
  GrB_Index k = 0;
  if (GrB_Info info = GrB_Vector_nvals(&k, v); info != GrB_SUCCESS)
    return std::unexpected(call_error("GrB_Vector_nvals", info));
  indices.resize(k);
  if (values) values->resize(k);
  // Nothing stored: the empty arrays' null pointers would be refused.
  if (k == 0) return {};
  GrB_Index got = k;
  GrB_Info info = extract_call(indices.data(), values ? values->data() : nullptr, &got, v);
  if (info != GrB_SUCCESS) return std::unexpected(call_error("GrB_Vector_extractTuples", info));
  indices.resize(std::min(k, got));
  if (values) values->resize(indices.size());
  return {};
}

}  // namespace

Result<std::vector<GrB_Index>> SparseVector::extract_tuples() const {
  std::vector<GrB_Index> indices;
  auto r = extract<int32_t>(v_, indices, nullptr, GrB_Vector_extractTuples_INT32);
  if (!r) return std::unexpected(std::move(r).error());
  return indices;
}

Result<void> SparseVector::extract_i32(std::vector<GrB_Index>& indices,
                                       std::vector<int32_t>& values) const {
  return extract(v_, indices, &values, GrB_Vector_extractTuples_INT32);
}

Result<void> SparseVector::extract_f32(std::vector<GrB_Index>& indices,
                                       std::vector<float>& values) const {
  return extract(v_, indices, &values, GrB_Vector_extractTuples_FP32);
}

Result<void> SparseVector::extract_f64(std::vector<GrB_Index>& indices,
                                       std::vector<double>& values) const {
  return extract(v_, indices, &values, GrB_Vector_extractTuples_FP64);
}

Result<SparseMatrix> from_csr(ContextRef ctx, GrB_Type type, uint64_t rows, uint64_t cols,
                              LibArray<GrB_Index>& offsets, LibArray<GrB_Index>& columns,
                              LibArray<char>& values, bool iso) {
  if (!offsets || !columns || !values) return std::unexpected(std::string("out of memory"));
  auto m = SparseMatrix::create(std::move(ctx), type, rows, cols);
  if (!m) return m;
  GrB_Info info = GxB_Matrix_pack_CSR(m->get(), offsets.slot(), columns.slot(),
                                      reinterpret_cast<void**>(values.slot()), offsets.bytes(),
                                      columns.bytes(), values.bytes(), iso, false, GrB_NULL);
  if (info != GrB_SUCCESS) return std::unexpected(call_error("GxB_Matrix_pack_CSR", info));
  return m;
}

}  // namespace quilfen::graphblas
