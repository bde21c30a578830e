/*
 * Turns GraphBLAS calls into owning C++ objects and text errors: a handle goes into its
 * SparseMatrix or SparseVector as soon as the library hands it over, so an early return frees it.
 * Products and unions that return a new vector share one path: `like` makes an empty result sized
 * after an input vector, then one library call fills it. GrB_init has to succeed before the other
 * calls are used, and the functions that create objects do not run it themselves.
 */
#include "graphblas/lib.h"

#include <algorithm>
#include <mutex>

namespace quilfen::graphblas {

std::string call_error(std::string_view call, GrB_Info info) {
  return std::string(call) + " failed: GrB_Info=" + std::to_string(static_cast<int>(info));
}

// std::call_once makes concurrent first callers wait until GrB_init has returned, so they all read
// its final result. A failed initialisation also uses up the flag: it is not retried, and later
// calls return the same failure.
GrB_Info init_once() {
  static std::once_flag once;
  static GrB_Info result = GrB_PANIC;
  std::call_once(once, [] { result = GrB_init(GrB_NONBLOCKING); });
  return result;
}

Result<void> initialized() { return check(init_once(), "GrB_init"); }

Result<void> set_thread_count(int threads) {
  return check(GxB_Global_Option_set(GxB_GLOBAL_NTHREADS, threads),
               "GxB_Global_Option_set(GxB_NTHREADS)");
}

// The self-assignment test keeps a matrix from being freed and then stored again. `o` is left null
// so that its destructor does not free the handle that has moved here.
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

// Shrinking drops the entries that fall outside the new dimensions; growing keeps the stored
// entries and adds none.
Result<void> SparseMatrix::resize(uint64_t rows, uint64_t cols) {
  return check(GrB_Matrix_resize(m_, rows, cols), "GrB_Matrix_resize");
}

Result<void> SparseMatrix::set_i32(uint64_t row, uint64_t col, int32_t value) {
  return check(GrB_Matrix_setElement_INT32(m_, value, row, col), "GrB_Matrix_setElement");
}

Result<void> SparseMatrix::remove(uint64_t row, uint64_t col) {
  return check(GrB_Matrix_removeElement(m_, row, col), "GrB_Matrix_removeElement");
}

// In non-blocking mode changes made by set_i32 and remove may still be queued; this applies them
// now instead of inside whichever later call first needs them.
Result<void> SparseMatrix::wait() {
  return check(GrB_Matrix_wait(m_, GrB_MATERIALIZE), "GrB_Matrix_wait");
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

Result<SparseVector> SparseVector::create_i32(ContextRef ctx, uint64_t n) {
  return create(std::move(ctx), GrB_INT32, n);
}

Result<SparseVector> SparseVector::create_f64(ContextRef ctx, uint64_t n) {
  return create(std::move(ctx), GrB_FP64, n);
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
  // The shorter list sets the count, so 5 indices with 3 values build 3 entries and the last 2
  // indices are ignored.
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

// A zero value still creates an entry, unlike an index left unset; nvals and structural masks tell
// the two apart.
Result<void> SparseVector::set_i32(uint64_t index, int32_t value) {
  return check(GrB_Vector_setElement_INT32(v_, value, index), "GrB_Vector_setElement");
}

Result<void> SparseVector::set_f64(uint64_t index, double value) {
  return check(GrB_Vector_setElement_FP64(v_, value, index), "GrB_Vector_setElement");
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
  // `got` goes in as the capacity and comes back as the number of tuples written. A null values
  // pointer asks the library for indices alone.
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

// Replaces what both vectors held. They are resized before the library call, so after an error
// their contents carry no meaning.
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
  // A default-constructed LibArray fails here too, since it holds no memory; one made with size 0
  // passes because it allocates one element. A matrix without entries thus still needs all three
  // arrays allocated.
  if (!offsets || !columns || !values) return std::unexpected(std::string("out of memory"));
  auto m = SparseMatrix::create(std::move(ctx), type, rows, cols);
  if (!m) return m;
  // The library nulls the slots it takes over, so the LibArray destructors then free nothing.
  // Sizes are in bytes: with iso, an INT32 matrix needs just 4 bytes of values. The `false`
  // declares each row's columns already sorted. For 3 rows, offsets {0, 2, 2, 3} and columns {0,
  // 2, 1} put entries at (0, 0), (0, 2) and (2, 1).
  GrB_Info info = GxB_Matrix_pack_CSR(m->get(), offsets.slot(), columns.slot(),
                                      reinterpret_cast<void**>(values.slot()), offsets.bytes(),
                                      columns.bytes(), values.bytes(), iso, false, GrB_NULL);
  if (info != GrB_SUCCESS) return std::unexpected(call_error("GxB_Matrix_pack_CSR", info));
  return m;
}

namespace {

// A new vector of `type` with u's size and context.
Result<SparseVector> like(GrB_Type type, const SparseVector& u) {
  // The size comes from u and not from the matrix, which is why the products built on this need
  // square matrices.
  GrB_Index n = 0;
  if (GrB_Info info = GrB_Vector_size(&n, u.get()); info != GrB_SUCCESS)
    return std::unexpected(call_error("GrB_Vector_size", info));
  return SparseVector::create(u.context(), type, n);
}

// w<mask> = M u, or M' u when `desc` transposes the matrix, over
// `semiring`, into a new vector of `type`.
Result<SparseVector> product(GrB_Type type, GrB_Semiring semiring, const SparseMatrix& M,
                             const SparseVector& u, GrB_Vector mask, GrB_Descriptor desc) {
  auto w = like(type, u);
  if (!w) return w;
  if (GrB_Info info = GrB_mxv(w->get(), mask, GrB_NULL, semiring, M.get(), u.get(), desc);
      info != GrB_SUCCESS)
    return std::unexpected(call_error("GrB_mxv", info));
  return w;
}

// The union of a's and b's entries, combined by `monoid` where both store
// one, into a new vector of `type`.
Result<SparseVector> vector_union(GrB_Type type, GrB_Monoid monoid, const SparseVector& a,
                                  const SparseVector& b) {
  auto w = like(type, a);
  if (!w) return w;
  // An entry stored on one side alone is copied as it is. With PLUS, {0: 1, 2: 5} and {2: 3, 4: 7}
  // give {0: 1, 2: 8, 4: 7}; with MIN, index 2 gets 3.
  if (GrB_Info info = GrB_Vector_eWiseAdd_Monoid(w->get(), GrB_NULL, GrB_NULL, monoid, a.get(),
                                                 b.get(), GrB_NULL);
      info != GrB_SUCCESS)
    return std::unexpected(call_error("GrB_Vector_eWiseAdd_Monoid", info));
  return w;
}

}  // namespace

Result<SparseVector> plus_times_i32(const SparseMatrix& M, const SparseVector& u) {
  return product(GrB_INT32, GrB_PLUS_TIMES_SEMIRING_INT32, M, u, GrB_NULL, GrB_NULL);
}

Result<SparseVector> plus_times_f32(const SparseMatrix& M, const SparseVector& u) {
  return product(GrB_FP32, GrB_PLUS_TIMES_SEMIRING_FP32, M, u, GrB_NULL, GrB_NULL);
}

// GrB_DESC_T0 transposes M, so w[j] is the smallest M(i, j) + u[i] over stored entries. u itself
// is not merged in: a position that no entry leads to is absent from w even if u stores it.
Result<SparseVector> min_plus_t_f64(const SparseMatrix& M, const SparseVector& u) {
  return product(GrB_FP64, GrB_MIN_PLUS_SEMIRING_FP64, M, u, GrB_NULL, GrB_DESC_T0);
}

// u is both input and mask. With u = {0: 0} and entries M(0, 0) = 1 and M(0, 1) = 1, the result is
// {1: 1}. A mask by value would read the 0 at the start position as unset and let the search come
// back to it.
Result<SparseVector> min_plus_t_outside_i32(const SparseMatrix& M, const SparseVector& u) {
  // Structural complement mask: stored zeros in u count as stored.
  return product(GrB_INT32, GrB_MIN_PLUS_SEMIRING_INT32, M, u, u.get(), GrB_DESC_SCT0);
}

// SECOND ignores M's values and passes on u's; the MIN accumulator then merges them into w. If row
// 3 of M stores columns 1 and 5, with u[1] = 7, u[5] = 2 and w[3] = 4, then w[3] becomes 2.
Result<void> min_second_into_i32(SparseVector& w, const SparseMatrix& M, const SparseVector& u) {
  return check(
      GrB_mxv(w.get(), GrB_NULL, GrB_MIN_INT32, GxB_MIN_SECOND_INT32, M.get(), u.get(), GrB_NULL),
      "GrB_mxv");
}

Result<SparseVector> union_plus_i32(const SparseVector& a, const SparseVector& b) {
  return vector_union(GrB_INT32, GrB_PLUS_MONOID_INT32, a, b);
}

// For distances, a position missing from one side acts as infinitely far: the other side's value
// stands.
Result<SparseVector> union_min_f64(const SparseVector& a, const SparseVector& b) {
  return vector_union(GrB_FP64, GrB_MIN_MONOID_FP64, a, b);
}

}  // namespace quilfen::graphblas
